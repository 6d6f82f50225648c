// _query_mmc_usage: asks the cloud make/model/colour service for today's
// calls and the daily limit, keeps both in the state and answers them.
#include "kanpr/pyfmt.hpp"
#include "kanpr/quietly.hpp"
#include "kanpr/scope.hpp"
#include "kanpr/truth.hpp"
#include "processing.hpp"

namespace kanpr::server_app {
namespace {

// In seconds, passed to urlopen as its timeout.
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

// The failure's text with the signature (as given and as sent in the query)
// taken out: it must never reach a log line.
nb::object without_secret(nb::handle text, nb::handle signature, nb::handle query) {
  nb::object out = nb::str(text);
  if (!truthy(signature)) return out;
  out = out.attr("replace")(query, kHidden);
  nb::object quoted = import("urllib.parse").attr("quote_plus")(signature);
  return out.attr("replace")(signature, kHidden).attr("replace")(quoted, kHidden);
}

// Every early exit and every caught failure returns an empty dict; the state is updated only after
// a JSON object has been read.
nb::dict query_mmc_usage() {
  nb::object state = mod.attr("state");
  nb::object url = state.attr("mmc_usage_url");
  nb::object user_id = state.attr("mmc_user_id");
  nb::object signature = state.attr("mmc_signature");
  nb::dict answer;
  if (!truthy(url) || !truthy(user_id) || !truthy(signature)) return answer;
  // Both values travel in the query string, user_id first and then the signature.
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
      // The response is closed when this block ends, even if read raises.
      auto closer = closing(response);
      body = response.attr("read")();
    }
    usage = import("json").attr("loads")(body.attr("decode")("utf-8"));
    // Valid JSON that is not an object is turned into a ValueError, so it is logged and answered
    // like any other failure.
    if (!nb::isinstance<nb::dict>(usage)) raise(PyExc_ValueError, kNotAnObject);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    // An HTTP error response is closed quietly, and only its status code is logged. 401 and 403
    // are logged at "error" with separate messages; any other status is logged at "warning".
    if (PyObject_IsInstance(e.value().ptr(), http_error.ptr()) == 1) {
      quietly([&] { e.value().attr("close")(); });
      nb::object status = e.value().attr("code");
      const int code = nb::cast<int>(status);
      if (code == 401 || code == 403)
        log(pyfmt::fill(code == 403 ? kRefused : kUnauthenticated, status), "error");
      else
        log(pyfmt::fill(kHttpFailed, status), "warning");
    } else {
      // Other failures log their text only after the signature and query are masked.
      log(pyfmt::fill(kFailed, without_secret(e.value(), signature, query)), "warning");
    }
    return answer;
  }
  // Missing keys count as 0. Calls and limit are kept in the state, while the remaining count is
  // only answered.
  nb::object calls = usage.attr("get")("mmc_calls_today", 0);
  nb::object limit = usage.attr("get")("mmc_daily_limit", 0);
  state.attr("mmc_calls_today") = calls;
  state.attr("mmc_daily_limit") = limit;
  answer["mmc_daily_limit"] = limit;
  answer["mmc_calls_today"] = calls;
  answer["mmc_remaining"] = usage.attr("get")("mmc_remaining", 0);
  return answer;
}

}  // namespace

void register_usage(nb::module_& m) { m.def("_query_mmc_usage", &query_mmc_usage); }

}  // namespace kanpr::server_app
