// GET "/api/health" (the server's status record, whole for authenticated
// callers, its public subset otherwise) and GET "/api/health/check".
#include <nanobind/stl/string.h>

#include "kanpr/model_names.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/server_health.hpp"
#include "kanpr/truth.hpp"
#include "routes.hpp"

namespace kanpr::server_app {
namespace {

// Builds the server's status record from the module's shared `state`, its config and the health
// monitor, and registers the two health routes. GET "/api/health" builds the whole record, with
// the monitor's own check added only when `detailed` is asked and a monitor exists, then answers
// an authenticated caller with all of it and anyone else with just the keys listed in
// `_PUBLIC_HEALTH`. GET "/api/health/check" answers with the monitor's check, or without a monitor
// with a small record built from models_loaded and uptime. quota_left, models_loaded and uptime
// are shared with other routes; the MMC status uses quota_left too.
constexpr const char* kUnknown = "unknown";
constexpr const char* kStartedByVar = "KESTROVA_ANPR_STARTED_BY";

// The package's `__version__`, or "unknown" when it has none or its import fails with an error
// is_ordinary_error accepts; any other error is rethrown.
nb::object sdk_version() {
  try {
    return nb::getattr(import("kestrova_anpr"), "__version__", nb::str(kUnknown));
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    return nb::str(kUnknown);
  }
}

nb::dict health_record(const Values& values, bool detailed) {
  nb::object state = mod.attr("state");
  nb::object config = state.attr("config");
  nb::object version = sdk_version();
  // Indexed rather than read with get: the record needs a "models" section, and its
  // detector_version and ocr_version keys, or building it raises.
  nb::object models = config["models"];
  nb::object server = config.attr("get")("server", nb::dict());
  nb::object config_dir = mod.attr("Path")(mod.attr("get_config_dir")());
  nb::object storage = config.attr("get")("storage", nb::dict());
  nb::object detector = state.attr("detector");

  nb::dict r;
  r["server_id"] = server_health::kServerId;
  r["status"] = "ok";
  r["version"] = mod.attr("_pkg_version");
  r["sdk_version"] = version;
  r["models_loaded"] = models_loaded();
  r["uptime"] = uptime();
  r["host"] = server.attr("get")("host", "127.0.0.1");
  r["port"] = server.attr("get")("port", 8000);
  r["config_dir"] = nb::str(config_dir);
  // Without a configured database path, server_history.db inside the config folder is reported.
  r["db_path"] =
      storage.attr("get")("database", nb::str(config_dir.attr("joinpath")("server_history.db")));
  r["started_by"] = import("os").attr("environ").attr("get")(kStartedByVar, kUnknown);
  r["detector_version"] = models["detector_version"];
  r["ocr_version"] = models["ocr_version"];
  r["backend_requested"] = models.attr("get")("backend", models::kDefaultBackend);
  // None while no detector is loaded, or when the detector has no active_backend.
  r["backend_active"] =
      detector.is_none() ? nb::none() : nb::getattr(detector, "active_backend", nb::none());
  r["region"] = state.attr("default_region");
  r["requests_served"] = state.attr("request_count");
  r["errors"] = state.attr("error_count");
  r["threads"] = values->threads;
  r["mmc_available"] = !state.attr("mmc").is_none();
  r["mmc_quota_exhausted"] = state.attr("mmc_quota_exhausted");
  r["mmc_calls_today"] = state.attr("mmc_calls_today");
  r["mmc_daily_limit"] = state.attr("mmc_daily_limit");
  r["mmc_remaining"] = quota_left(state.attr("mmc_daily_limit"), state.attr("mmc_calls_today"));
  r[server_health::kRunningRecognitions] = recognitions_running();
  nb::object monitor = mod.attr("health_monitor");
  // The monitor's check runs only for a detailed request, so a plain health call stays cheap.
  if (detailed && !monitor.is_none()) r["health_check"] = monitor.attr("check")();
  return r;
}

nb::object health_check(nb::args, nb::kwargs) {
  nb::object monitor = mod.attr("health_monitor");
  if (!monitor.is_none()) return aio::ready(monitor.attr("check")());
  nb::dict r;
  r["healthy"] = models_loaded();
  r["model_loaded"] = models_loaded();
  r["uptime"] = uptime();
  return aio::ready(r);
}

}  // namespace

// Limit minus used, floored at zero: limit 100 with 30 used gives 70, with 120 used gives 0. A
// subtraction or comparison Python refuses (None, say) raises its error.
nb::object quota_left(nb::handle limit, nb::handle used) {
  nb::object diff = nb::steal(PyNumber_Subtract(limit.ptr(), used.ptr()));
  if (!diff.is_valid()) throw nb::python_error();
  int positive = PyObject_RichCompareBool(diff.ptr(), nb::int_(0).ptr(), Py_GT);
  if (positive < 0) throw nb::python_error();
  return positive ? diff : nb::int_(0);
}

bool models_loaded() {
  nb::object state = mod.attr("state");
  return !state.attr("detector").is_none() && !state.attr("ocr").is_none();
}

// Seconds since state.start_time, rounded to 2 decimals.
nb::object uptime() {
  nb::object now = import("time").attr("time")();
  nb::object elapsed =
      nb::steal(PyNumber_Subtract(now.ptr(), mod.attr("state").attr("start_time").ptr()));
  if (!elapsed.is_valid()) throw nb::python_error();
  return pyfmt::round(elapsed, 2);
}

void add_health_route(nb::handle app, Values values) {
  auto health = [values](nb::args args, nb::kwargs kwargs) {
    nb::object request = aio::argument(args, kwargs, 0, "request");
    bool detailed = truthy(aio::argument(args, kwargs, 1, "detailed"));
    nb::dict record = health_record(values, detailed);
    if (truthy(mod.attr("_is_authed")(request))) return aio::ready(record);
    nb::dict visible;
    // A public key the record lacks comes out as None rather than being left out.
    for (nb::handle key : mod.attr("_PUBLIC_HEALTH")) visible[key] = record.attr("get")(key);
    return aio::ready(visible);
  };
  add_route(app,
            {"GET",
             "/api/health",
             "health",
             "Health",
             {request_param(), param("detailed", builtin("bool"), nb::bool_(false))}},
            health);
}

void add_health_check_route(nb::handle app) {
  add_route(app, {"GET", "/api/health/check", "health_check", "Health"}, &health_check);
}

}  // namespace kanpr::server_app
