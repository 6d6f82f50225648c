// PUT "/api/models": switches the detector and/or recogniser model at run
// time; a load that fails puts the previous names back and reloads them.
#include <nanobind/stl/string.h>

#include "kanpr/model_names.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/scope.hpp"
#include "kanpr/truth.hpp"
#include "routes.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kReloading = "Reloading models: det={}, ocr={}...";
constexpr const char* kReloadError = "Model reload error: {}";
constexpr const char* kUnknownModel = "{} must be one of: {}";
constexpr const char* kChangeModelsHelp =
    "Change the detector/OCR model at runtime. Reloading may take a few seconds.\n"
    "\n"
    "    curl -X PUT http://127.0.0.1:8000/api/models -H \"Content-Type: application/json\" -d "
    "'{\"detector_model\": \"640p_fp32\", \"ocr_model\": \"fp32\"}'";

// Runs `fn` holding the reload lock with the in-progress flag set, which
// makes the health monitor skip its checks; both are undone in every case.
template <class F>
auto while_reloading(F&& fn) {
  nb::object state = mod.attr("state");
  nb::object lock = state.attr("model_reload_lock");
  lock.attr("acquire")();
  state.attr("model_reload_in_progress") = true;
  ScopeExit done([&] {
    state.attr("model_reload_in_progress") = false;
    lock.attr("release")();
  });
  return fn();
}

// Empties the per-region recogniser cache. A worker builds a region
// recogniser under _ocr_cache_lock from the model names it reads there, so
// taking the lock lets a build already under way land first and be dropped
// here; later builds read the names now configured.
void clear_ocr_cache() {
  nb::object lock = mod.attr("_ocr_cache_lock");
  lock.attr("acquire")();
  ScopeExit release([&] { lock.attr("release")(); });
  mod.attr("state").attr("ocr_cache").attr("clear")();
}

// Puts the previous names back and drops what was built from the new ones.
void revert_names(nb::handle models, nb::handle det, nb::handle ocr) {
  models["detector_model"] = det;
  models["ocr_model"] = ocr;
  clear_ocr_cache();
}

// The blocking part, on a thread of the loop's default pool so that health,
// logs and live events keep answering during a reload.
nb::object reload(nb::object new_det, nb::object new_ocr) {
  nb::object state = mod.attr("state");
  nb::object models = state.attr("config")["models"];
  nb::object old_det = models["detector_model"], old_ocr = models["ocr_model"];
  if (truthy(new_det)) models["detector_model"] = new_det;
  if (truthy(new_ocr)) models["ocr_model"] = new_ocr;
  // Client-given names: one entry stays one line.
  mod.attr("add_log")(
      escape_controls(pyfmt::fill(kReloading, models["detector_model"], models["ocr_model"])),
      "info");
  bool success;
  try {
    success = while_reloading([&] {
      state.attr("detector") = nb::none();
      state.attr("ocr") = nb::none();
      clear_ocr_cache();
      if (truthy(mod.attr("init_models")(state.attr("config")))) return true;
      revert_names(models, old_det, old_ocr);
      mod.attr("init_models")(state.attr("config"));
      return false;
    });
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    nb::object error = nb::str(e.value());
    revert_names(models, old_det, old_ocr);
    try {
      while_reloading([&] { return mod.attr("init_models")(state.attr("config")); });
    } catch (nb::python_error& again) {
      if (!is_ordinary_error(again)) throw;
    }
    http_error(500, pyfmt::fill(kReloadError, error));
  }
  if (!success) refuse(kModelReloadFailed);
  nb::dict r;
  r["success"] = true;
  r["detector_model"] = models["detector_model"];
  r["ocr_model"] = models["ocr_model"];
  return r;
}

// A name asked for that the package has no model of is refused before
// anything is unloaded; an empty one leaves its model as it is.
template <size_t N>
void check_name(nb::handle name, const char* key, const char* const (&names)[N]) {
  if (!truthy(name)) return;
  std::string accepted;
  bool known = false;
  for (const char* n : names) {
    known = known || (nb::isinstance<nb::str>(name) && name.equal(nb::str(n)));
    accepted += (accepted.empty() ? "" : ", ") + std::string(n);
  }
  if (!known) http_error(400, pyfmt::fill(kUnknownModel, key, accepted));
}

nb::object change_models(nb::args args, nb::kwargs kwargs) {
  nb::object request = aio::argument(args, kwargs, 0, "request");
  return aio::then(json_object(request), [](nb::object body) {
    nb::object new_det = body.attr("get")("detector_model");
    nb::object new_ocr = body.attr("get")("ocr_model");
    if (!truthy(new_det) && !truthy(new_ocr)) refuse(kMissingModels);
    check_name(new_det, "detector_model", models::kDetectorModels);
    check_name(new_ocr, "ocr_model", models::kOcrModels);
    return aio::wait_for(aio::in_thread([new_det, new_ocr] { return reload(new_det, new_ocr); }));
  });
}

}  // namespace

void add_models_route(nb::handle app) {
  RouteSpec change{"PUT", "/api/models", "change_models", "Info", {request_param()}};
  change.description = kChangeModelsHelp;
  change.body_limit = &kJsonBodyLimit;
  add_route(app, change, &change_models);
}

}  // namespace kanpr::server_app
