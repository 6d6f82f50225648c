// _query_mmc_usage: asks the cloud make/model/colour service for today's
// calls and the daily limit, keeps both in the state and answers them. Each
// recognition's own figures are kept the same way and watched against the
// daily limit.
#include "kanpr/pyfmt.hpp"
#include "kanpr/quietly.hpp"
#include "kanpr/scope.hpp"
#include "kanpr/truth.hpp"
#include "processing.hpp"

namespace kanpr::server_app {
namespace {

constexpr double kTimeoutSeconds = 3.0;
constexpr const char* kHttpFailed =
    "MMC usage query failed: HTTP {} -- MMC inference will still be attempted per-request";
constexpr const char* kFailed =
    "MMC usage query failed: {} -- MMC inference will still be attempted per-request";
constexpr const char* kRefused =
    "MMC usage query refused (HTTP {}): the service refused the account's credentials";
constexpr const char* kUnauthenticated =
    "MMC usage query refused (HTTP {}): the service failed to authenticate the account's "
    "credentials";
constexpr const char* kNotAnObject = "the answer is not a JSON object";
constexpr const char* kHidden = "***";
// The cloud client's text for the service's own quota answer (HTTP 429).
constexpr const char* kServiceQuotaAnswer = "Daily quota exceeded";
constexpr const char* kMmcTag = " [MMC: {}/{}]";
constexpr const char* kQuotaCritical = "MMC quota critical: {}/{} ({:.0f}%) -- {} remaining";
constexpr const char* kQuotaWarning = "MMC quota warning: {}/{} ({:.0f}%) -- {} remaining";
constexpr const char* kQuotaExhausted =
    "MMC quota exhausted: {}. /api/anpr/mmc calls will return errors until quota resets.";
constexpr int kCriticalPercent = 95;
constexpr int kWarningPercent = 90;

// The failure's text with the signature (as given and as sent in the query)
// taken out: it must never reach a log line.
nb::object without_secret(nb::handle text, nb::handle signature, nb::handle query) {
  nb::object out = nb::str(text);
  if (!truthy(signature)) return out;
  out = out.attr("replace")(query, kHidden);
  nb::object quoted = import("urllib.parse").attr("quote_plus")(signature);
  return out.attr("replace")(signature, kHidden).attr("replace")(quoted, kHidden);
}

nb::dict query_mmc_usage() {
  nb::object state = mod.attr("state");
  nb::object url = state.attr("mmc_usage_url");
  nb::object user_id = state.attr("mmc_user_id");
  nb::object signature = state.attr("mmc_signature");
  nb::dict answer;
  if (!truthy(url) || !truthy(user_id) || !truthy(signature)) return answer;
  nb::object query = import("urllib.parse")
                         .attr("urlencode")(nb::make_tuple(nb::make_tuple("user_id", user_id),
                                                           nb::make_tuple("signature", signature)));
  nb::object http_error = import("urllib.error").attr("HTTPError");
  nb::object usage;
  try {
    nb::object address = url + nb::str("?") + query;
    nb::object response =
        import("urllib.request").attr("urlopen")(address, nb::arg("timeout") = kTimeoutSeconds);
    nb::object body;
    {
      auto closer = closing(response);
      body = response.attr("read")();
    }
    usage = import("json").attr("loads")(body.attr("decode")("utf-8"));
    if (!nb::isinstance<nb::dict>(usage)) raise(PyExc_ValueError, kNotAnObject);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    if (PyObject_IsInstance(e.value().ptr(), http_error.ptr()) == 1) {
      quietly([&] { e.value().attr("close")(); });
      nb::object status = e.value().attr("code");
      const int code = nb::cast<int>(status);
      if (code == 401 || code == 403)
        log(pyfmt::fill(code == 403 ? kRefused : kUnauthenticated, status), "error");
      else
        log(pyfmt::fill(kHttpFailed, status), "warning");
    } else {
      log(pyfmt::fill(kFailed, without_secret(e.value(), signature, query)), "warning");
    }
    return answer;
  }
  nb::object calls = usage.attr("get")("mmc_calls_today", 0);
  nb::object limit = usage.attr("get")("mmc_daily_limit", 0);
  state.attr("mmc_calls_today") = calls;
  state.attr("mmc_daily_limit") = limit;
  answer["mmc_daily_limit"] = limit;
  answer["mmc_calls_today"] = calls;
  answer["mmc_remaining"] = usage.attr("get")("mmc_remaining", 0);
  return answer;
}

// A warning from 90 % of the daily limit.
void warn_near_limit(nb::handle calls, nb::handle limit) {
  nb::object remaining = limit - calls;
  if (!(remaining > nb::int_(0))) remaining = nb::int_(0);
  if (!(limit > nb::int_(0))) return;
  nb::object percent = calls / limit * nb::int_(100);
  const char* line = percent >= nb::int_(kCriticalPercent)  ? kQuotaCritical
                     : percent >= nb::int_(kWarningPercent) ? kQuotaWarning
                                                            : nullptr;
  if (line) log(pyfmt::fill(line, calls, limit, percent, remaining), "warning");
}

}  // namespace

nb::str track_quota(nb::handle result) {
  if (!contains(result, "mmc_calls_today") || !contains(result, "mmc_daily_limit"))
    return nb::str("");
  nb::object calls = result["mmc_calls_today"];
  nb::object limit = result["mmc_daily_limit"];
  {
    StatsLock lock;
    nb::object state = mod.attr("state");
    state.attr("mmc_calls_today") = calls;
    state.attr("mmc_daily_limit") = limit;
  }
  warn_near_limit(calls, limit);
  return escape_controls(pyfmt::fill(kMmcTag, calls, limit));
}

void note_quota_answer(nb::handle state, nb::handle result, bool skipped) {
  nb::object mmc_error = result.attr("get")("mmc_error", "");
  if (skipped || !mmc_error.equal(nb::str(kServiceQuotaAnswer))) return;
  state.attr("mmc_quota_exhausted") = true;
  log(pyfmt::fill(kQuotaExhausted, escape_controls(mmc_error)), "warning");
}

void register_usage(nb::module_& m) { m.def("_query_mmc_usage", &query_mmc_usage); }

}  // namespace kanpr::server_app
