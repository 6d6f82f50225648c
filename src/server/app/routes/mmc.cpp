// GET "/api/mmc/status" and PUT "/api/mmc/backend": the make/model/colour
// back-end's state and quota, and its switch between cloud and local.
#include <nanobind/stl/string.h>

#include "kanpr/truth.hpp"
#include "routes.hpp"

namespace kanpr::server_app {
namespace {

// Reports the make/model/colour back-end's state and switches it at runtime. status_record reads
// the shared `state`: for the local back-end it gives the local server's URL and model name,
// otherwise the daily quota figures. mmc_status first refreshes the usage through _query_mmc_usage
// in a worker thread, unless the back-end is local. set_mmc_backend reads a JSON object body, and
// switch_backend checks the choice, writes it into the config's "mmc" section, runs _init_mmc in a
// thread with the stored credentials, and saves the config only when a back-end came up.
constexpr const char* kUsage =
    "Use /api/anpr/mmc endpoints for MMC enrichment, /api/anpr for local-only detection.";
constexpr const char* kLocalModel = "qwen3-vl-2b";
constexpr const char* kQuotaMessage = "MMC daily quota exhausted. Quota resets daily.";
constexpr const char* kConfigModule = "kestrova_anpr.kestrova_anpr_server_config";
constexpr const char* kSetBackendHelp =
    "Switch the MMC backend at runtime between cloud and local. Releases the current backend "
    "before loading the new one, then remembers the choice.\n"
    "\n"
    "    curl -X PUT http://127.0.0.1:8000/api/mmc/backend -H \"Content-Type: application/json\" "
    "-d '{\"backend\": \"local\"}'";

nb::dict status_record() {
  nb::object state = mod.attr("state");
  nb::object mmc = state.attr("mmc");
  bool available = !mmc.is_none();
  nb::object backend = state.attr("mmc_backend");
  nb::dict r;
  r["available"] = available;
  r["backend"] = backend;
  r["usage"] = kUsage;
  // A local back-end has no quota, so its record stops here without the quota fields.
  if (backend.equal(nb::str("local"))) {
    r["local_server_url"] =
        available ? nb::getattr(mmc, "server_url", nb::str("")) : nb::object(nb::str(""));
    r["local_model"] = kLocalModel;
    return r;
  }
  nb::object used = state.attr("mmc_calls_today"), limit = state.attr("mmc_daily_limit");
  r["quota_exhausted"] = state.attr("mmc_quota_exhausted");
  r["mmc_calls_today"] = used;
  r["mmc_daily_limit"] = limit;
  r["mmc_remaining"] = quota_left(limit, used);
  if (truthy(state.attr("mmc_quota_exhausted"))) r["message"] = kQuotaMessage;
  return r;
}

nb::object mmc_status(nb::args, nb::kwargs) {
  // A local back-end has no usage to query, so its record is built at once on the loop.
  if (mod.attr("state").attr("mmc_backend").equal(nb::str("local")))
    return aio::ready(status_record());
  // The usage query may take up to its time-out: off the event loop.
  return aio::then(aio::in_thread([] { return mod.attr("_query_mmc_usage")(); }),
                   [](nb::object) { return aio::value(status_record()); });
}

nb::object switch_backend(nb::object body) {
  // Converted to text and lowercased, so "Local" is taken; a number such as 5 becomes "5" and is
  // refused.
  nb::object backend = nb::str(body.attr("get")("backend", "")).attr("lower")();
  if (!backend.equal(nb::str("cloud")) && !backend.equal(nb::str("local"))) refuse(kBadMmcBackend);
  nb::object state = mod.attr("state");
  // A missing config is replaced by an empty dict, so that setdefault below has something to work
  // on.
  if (state.attr("config").is_none()) state.attr("config") = nb::dict();
  nb::object config = state.attr("config");
  // setdefault keeps any other MMC settings; only backend and enabled are overwritten.
  nb::object section = config.attr("setdefault")("mmc", nb::dict());
  section["backend"] = backend;
  section["enabled"] = true;
  nb::dict creds = mmc_credentials();
  return aio::then(aio::in_thread([config, creds] { return mod.attr("_init_mmc")(config, creds); }),
                   [](nb::object) {
                     nb::object state = mod.attr("state");
                     // Success is judged by whether _init_mmc left a back-end object in state.mmc,
                     // and the reported backend is whatever state holds afterwards.
                     bool ok = !state.attr("mmc").is_none();
                     if (ok) {
                       try {
                         import_name(kConfigModule, "save_config")(state.attr("config"));
                       } catch (nb::python_error& e) {
                         // An ordinary error while saving is swallowed: the switch still counts as
                         // a success, though the choice is not remembered.
                         if (!is_ordinary_error(e)) throw;
                       }
                     }
                     nb::dict r;
                     r["success"] = ok;
                     r["backend"] = state.attr("mmc_backend");
                     r["available"] = ok;
                     return aio::value(r);
                   });
}

nb::object set_mmc_backend(nb::args args, nb::kwargs kwargs) {
  nb::object request = aio::argument(args, kwargs, 0, "request");
  return aio::then(json_object(request),
                   [](nb::object body) { return aio::wait_for(switch_backend(body)); });
}

}  // namespace

void add_mmc_routes(nb::handle app) {
  add_route(app, {"GET", "/api/mmc/status", "mmc_status", "MMC"}, &mmc_status);
  RouteSpec set{"PUT", "/api/mmc/backend", "set_mmc_backend", "MMC", {request_param()}};
  set.description = kSetBackendHelp;
  set.body_limit = &kJsonBodyLimit;
  add_route(app, set, &set_mmc_backend);
}

}  // namespace kanpr::server_app
