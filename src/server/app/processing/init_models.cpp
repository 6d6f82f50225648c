// init_models: builds the configured plate detector and recogniser, swaps
// them into the state together, records the cloud service credentials and
// sets up the make/model/colour back-end.
#include "kanpr/cpus.hpp"
#include "kanpr/model_names.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/server_health.hpp"
#include "kanpr/truth.hpp"
#include "processing.hpp"

namespace kanpr::server_app {
namespace {

// The overlap threshold is fixed here, while the detection confidence comes from the
// configuration.
constexpr double kIouThreshold = 0.5;
constexpr const char* kLoadingDetector = "Loading detector {} ({}, backend={})...";
constexpr const char* kLoadingOcr = "Loading OCR {} ({}, region={}, backend={})...";
constexpr const char* kRemovedGeneration =
    "Removed in kestrova-anpr 4.0: {}/{} models. Set detector_version and ocr_version to v17.";
constexpr const char* kLoaded = "Models loaded successfully!";

// Only a str equal to models::kVersion passes; a value of another type fails even if it prints the
// same.
bool is_generation(nb::handle version) {
  return nb::isinstance<nb::str>(version) && nb::str(models::kVersion).equal(version);
}

// The names may come from a client (PUT /api/models): one entry, one line.
void log_loading(nb::handle models, nb::handle detector_version, nb::handle ocr_version) {
  // The CPU default applies to this log line only; build_engines indexes models["backend"]
  // directly.
  nb::object display_backend = escape_controls(models.attr("get")("backend", models::kCpuBackend));
  log(pyfmt::fill(kLoadingDetector, escape_controls(detector_version),
                  escape_controls(models["detector_model"]), display_backend),
      "info");
  log(pyfmt::fill(kLoadingOcr, escape_controls(ocr_version), escape_controls(models["ocr_model"]),
                  escape_controls(models["region"]), display_backend),
      "info");
}

// The two engines plus the region the recogniser was built for, carried from building to
// installing.
struct Engines {
  nb::object detector, ocr, region;
};

// Both engines are built before either is stored: a failed load leaves the
// pair in force untouched.
Engines build_engines(nb::handle models, nb::handle detector_version, nb::handle ocr_version) {
  // A wrong version on either side raises ValueError naming both, before any factory runs or
  // anything is downloaded.
  if (!is_generation(detector_version) || !is_generation(ocr_version))
    raise(PyExc_ValueError,
          nb::cast<std::string>(pyfmt::fill(kRemovedGeneration, detector_version, ocr_version)));
  // Sized from pool_workers and kept in scope while both factories run.
  cpus::ConcurrentRuns runs(pool_workers());
  nb::object detector_factory = import_name("kestrova_anpr", "kt_anpr_detector_v17");
  nb::object ocr_factory = import_name("kestrova_anpr", "kt_anpr_ocr_v17");
  nb::object backend = models["backend"];
  nb::object detector = detector_factory(models["detector_model"], nb::arg("backend") = backend,
                                         nb::arg("conf_thres") = models["confidence"],
                                         nb::arg("iou_thres") = kIouThreshold);
  nb::object region = models["region"];
  nb::object ocr = ocr_factory(models["ocr_model"], region, nb::arg("backend") = backend);
  return {detector, ocr, region};
}

// The recogniser is also cached under its region in ocr_cache, so a later lookup for that region
// returns this recogniser and not an older one.
void install_engines(const Engines& engines) {
  nb::object state = mod.attr("state");
  state.attr("detector") = engines.detector;
  state.attr("ocr") = engines.ocr;
  state.attr("default_region") = engines.region;
  state.attr("ocr_cache")[engines.region] = engines.ocr;
}

// The credentials come from the environment before anything else. The loading lines are logged
// ahead of the try, so they appear even when the build fails. The version and section lookups
// happen outside the try, so a missing key propagates as KeyError.
bool init_models(nb::handle config) {
  nb::dict creds = mmc_credentials();
  nb::object models = config["models"];
  nb::object detector_version = models["detector_version"];
  nb::object ocr_version = models["ocr_version"];
  log_loading(models, detector_version, ocr_version);
  try {
    install_engines(build_engines(models, detector_version, ocr_version));
    log(nb::str(kLoaded), "success");
    nb::object state = mod.attr("state");
    // The credentials reach the state only after both engines are installed, so a failed load
    // keeps the earlier ones.
    state.attr("mmc_user_id") = creds["username"];
    state.attr("mmc_signature") = creds["signature"];
    mod.attr("_init_mmc")(config, creds);
    return true;
  } catch (nb::python_error& e) {
    // Errors that are not ordinary propagate. An ordinary one is logged with its text escaped, and
    // False reports the failure.
    if (!is_ordinary_error(e)) throw;
    log(pyfmt::fill(server_health::kModelLoadFailed, escape_controls(e.value())), "error");
    return false;
  }
}

}  // namespace

// Reads the executor's _max_workers. A missing or non-int value gives 1, and so do 0, negatives
// and a value too large for long (its overflow is cleared and leaves -1). Otherwise the value is
// capped at 65536: 8 gives 8 and 100000 gives 65536.
int pool_workers() {
  nb::object workers = nb::getattr(mod.attr("executor"), "_max_workers", nb::none());
  if (!nb::isinstance<nb::int_>(workers)) return 1;
  const long n = PyLong_AsLong(workers.ptr());
  if (n == -1 && PyErr_Occurred()) PyErr_Clear();
  return n > 1 ? static_cast<int>(std::min(n, 1L << 16)) : 1;
}

constexpr const char* kInitModelsDoc =
    R"(Loads the configured detector and recogniser into the server state.

Both engines are built (a model missing from the model store is downloaded
first, blocking the caller) before either replaces the pair in state, so a
failed load leaves the models in force. Their inference sessions are made
for the worker pool (``executor``): the workers' recognitions at a time
share each session's threads, sized so that they fill the CPUs the process
may use without crowding them. Then the make/model/colour back-end
of the "mmc" section is set up; its failure is logged and does not fail
the load. Progress and failures go to the server log.

Args:
    config: the configuration tree; its "models" section gives
        detector_version, detector_model, ocr_version, ocr_model, region,
        backend and confidence. Both versions must be "v17".

Returns:
    True when the models were loaded; False when loading failed (the error
    is logged as "Failed to load models: ...").

Raises:
    KeyError: the "models" section or one of its version, model or region
        keys is missing.)";

// The explicit signature shows Python a dict-to-bool function, while the binding still accepts
// None for config.
void register_models(nb::module_& m) {
  m.def("init_models", &init_models,
        nb::sig("def init_models(config: dict[str, typing.Any]) -> bool"), nb::arg("config").none(),
        kInitModelsDoc);
}

}  // namespace kanpr::server_app
