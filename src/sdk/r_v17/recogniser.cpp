// The recogniser class: construction, model and configuration loading, the
// inference session with its provider list, and region selection.
#include "recogniser.hpp"

#include <nanobind/stl/string.h>

#include <chrono>
#include <stdexcept>

#include "kanpr/engine.hpp"
#include "kanpr/model_names.hpp"
#include "kanpr/pyfmt.hpp"
#include "region_table.hpp"

namespace kanpr::r_v17 {
namespace {
constexpr const char* kTag = "[OCR-V17] ";
constexpr const char* kColour = "96";
// The text given both to LoadFailure and to map_load_failures, which runs all the loading steps.
constexpr const char* kLoadFailed = "Load failed (rv17)";
constexpr const char* kInvalidModel = "Invalid model: ";
// The AttributeError text that Python gives when startswith is called on None, raised by construct
// when model_name is None.
constexpr const char* kNoneName = "'NoneType' object has no attribute 'startswith'";
constexpr const char* kArgNotText = " must be str or None, not ";
constexpr const char* kBackendNotText = "normalize_backend must answer str or None";
constexpr const char* kSessionBackendNotText = "session_backend must answer str or None";
// Filled with the region as the caller gave it, its resolved key, the vocabulary length and the
// repr of available_regions; for example "Mars" with a 40-entry vocabulary reads "Region 'Mars'
// (resolved: 'mars') ... (all 40 chars)".
constexpr const char* kRegionFallback =
    "[OCR-V17] Region '{}' (resolved: '{}') not available in this model. Falling back to 'univ' "
    "(all {} chars). Available: {}";
// Removed by strip_prefix, whose substr(4) skips exactly these four characters.
constexpr const char* kPrefix = "v17_";

using Clock = std::chrono::steady_clock;
using kanpr::engine::seconds_since;

// Every bound method reaches the C++ state of the Python instance through this cast.
RecogniserBase& fields(nb::handle self) { return nb::cast<RecogniserBase&>(self); }

// Text for verbose messages: "None" for None, otherwise Python's str() of the value.
std::string text_or_none(nb::handle v) { return v.is_none() ? "None" : kanpr::pyfmt::str(v); }

// None and str pass, and anything else raises TypeError naming the argument and the type; for
// example region=5 gives "region must be str or None, not int".
void check_text(nb::handle v, const char* name) {
  if (!v.is_none() && !nb::isinstance<nb::str>(v)) {
    kanpr::raise(PyExc_TypeError, std::string(name) + kArgNotText +
                                      nb::cast<std::string>(v.type().attr("__name__")));
  }
}

// Raised inside loading for failures that carry no text of their own.
struct LoadFailure : std::runtime_error {
  LoadFailure() : std::runtime_error(kLoadFailed) {}
};

// An empty file counts as a failed load, so empty model bytes never reach the session and an empty
// configuration never reaches the JSON parser.
nb::bytes read_nonempty(nb::handle path) {
  nb::bytes data = kanpr::engine::read_file(nb::cast<std::string>(path));
  if (data.size() == 0) throw LoadFailure();
  return data;
}

// A missing key or a value that is not an instance of `type` throws LoadFailure. An invalid
// (default) handle as `type` skips the type test, as mean and std do before numpy's asarray
// converts them.
nb::object required(nb::handle config, const char* key, nb::handle type) {
  // The caller has already checked that the configuration is a dict, so this cast holds.
  if (!nb::cast<nb::dict>(config).contains(key)) throw LoadFailure();
  nb::object value = config[key];
  if (type.is_valid() && !nb::isinstance(value, type)) throw LoadFailure();
  return value;
}

// Python ints 0 to n-1 for a vocabulary of length n; a 3-entry vocabulary gives [0, 1, 2]. This is
// the index list of "univ", which allows every character.
nb::list index_range(nb::handle vocab) {
  nb::list all;
  const size_t n = nb::len(vocab);
  for (size_t i = 0; i < n; ++i) all.append(nb::int_(i));
  return all;
}

// The sorted keys of national_mappings, with "univ" appended after them so that it comes last.
nb::list available_regions(RecogniserBase& r) {
  nb::list regions = nb::list(kanpr::import("builtins").attr("sorted")(r.national_mappings));
  regions.append(models::kUniversalRegion);
  return regions;
}

// Three outcomes: "univ" allows every vocabulary index, a key of national_mappings allows its own
// list, and any other key warns and falls back to "univ". The stored region is always the resolved
// key, never the caller's spelling.
void set_region_internal(nb::handle self, nb::handle region) {
  RecogniserBase& r = fields(self);
  nb::str key = resolve_region_key(region);
  // Compared as Python text: a region may hold characters without a UTF-8 form.
  if (key.equal(nb::str(models::kUniversalRegion))) {
    r.region = nb::str(models::kUniversalRegion);
    r.allowed_indices = index_range(r.vocab);
    if (r.verbose > 0) {
      print_ocr_v17("Region set to: univ (all " + std::to_string(nb::len(r.vocab)) + " chars)");
    }
    return;
  }
  // After loading, national_mappings is the result of _normalize_national_mappings. This cast
  // requires it to be a dict.
  nb::dict mappings = nb::cast<nb::dict>(r.national_mappings);
  if (mappings.contains(key)) {
    nb::object allowed = mappings[key];
    r.region = key;
    r.allowed_indices = allowed;
    if (r.verbose > 0) {
      print_ocr_v17("Region set to: " + kanpr::pyfmt::str(key) + " (" +
                    std::to_string(nb::len(allowed)) + " chars)");
    }
    return;
  }
  // An unknown region does not raise: a UserWarning is issued and the region becomes "univ", so
  // current_region then reports "univ".
  nb::object message = pyfmt::fill(kRegionFallback, region, key, nb::len(r.vocab),
                                   kanpr::pyfmt::repr(available_regions(r)).c_str());
  kanpr::import("warnings").attr("warn")(message, nb::handle(PyExc_UserWarning), 2);
  r.region = nb::str(models::kUniversalRegion);
  r.allowed_indices = index_range(r.vocab);
}

// Builds the provider list from the requested backend and from what ort offers, with CPU always
// last. "cpu" keeps CPU alone, "dml" adds DML if it is offered, and every other value (such as
// "auto", "cuda" or "trt") adds CUDA and then DML, each only if offered.
void initialize_backend(nb::handle self) {
  RecogniserBase& r = fields(self);
  nb::object ort = mod.attr("ort");
  nb::object available = ort.attr("get_available_providers")();
  auto offered = [&](const char* p) { return kanpr::contains(available, p); };
  // A None backend becomes "", which takes the final branch like "auto".
  const std::string backend = r.backend.is_none() ? "" : nb::cast<std::string>(r.backend);
  nb::list providers;
  // The empty branch leaves the list to the CPU provider appended below.
  if (backend == models::kCpuBackend) {
  } else if (backend == "dml") {
    if (offered("DmlExecutionProvider")) providers.append("DmlExecutionProvider");
  } else {
    if (offered("CUDAExecutionProvider")) providers.append("CUDAExecutionProvider");
    if (offered("DmlExecutionProvider")) providers.append("DmlExecutionProvider");
  }
  providers.append("CPUExecutionProvider");
  // The GPU runtime is prepared only when CUDA is in the list, and before the session is made.
  if (kanpr::contains(providers, "CUDAExecutionProvider")) {
    mod.attr("prepare_gpu_runtime")();
  }
  r.session = kanpr::engine::make_session(ort, r.model_data, providers);
  // Two or more providers mean a GPU provider was requested and offered. The label becomes
  // whatever session_backend reports, with the hint "dml" when DML leads and "cuda" otherwise.
  if (nb::len(providers) >= 2) {
    const bool dml_first = nb::cast<std::string>(providers[0]) == "DmlExecutionProvider";
    nb::object used = mod.attr("session_backend")(r.session, dml_first ? "dml" : "cuda");
    if (!used.is_none() && !nb::isinstance<nb::str>(used)) {
      kanpr::raise(PyExc_TypeError, kSessionBackendNotText);
    }
    r.backend = used;
  } else if (backend != models::kCpuBackend) {
    if (backend != "auto") mod.attr("backend_unavailable")(r.backend);
    r.backend = nb::str(models::kCpuBackend);
  }
  if (r.verbose > 0) {
    // Reports the first provider that the session actually uses, which may differ from the head of
    // the requested list.
    nb::object in_use = r.session.attr("get_providers")();
    print_ocr_v17("Backend: " + text_or_none(r.backend) +
                  ", Provider: " + kanpr::pyfmt::str(in_use[0]));
  }
}

// A starts-with test: "v17_int8" becomes "int8", and a name without the prefix is returned
// unchanged.
std::string strip_prefix(const std::string& name) {
  return name.rfind(kPrefix, 0) == 0 ? name.substr(4) : name;
}

// The order is fixed. Files are read and the configuration parsed before any field that depends on
// them, the region is set once vocab and national_mappings exist, and the backend is set once
// model_data exists. initialized is set only at the end, so a failure at any step leaves the
// object uninitialized.
void load_steps(nb::handle self, RecogniserBase& r, const std::string& name) {
  nb::object np = mod.attr("np");
  nb::object builtins = kanpr::import("builtins");
  auto start = Clock::now();
  if (r.verbose > 0) print_ocr_v17("Downloading: " + name);
  start = Clock::now();
  // The downloader must answer a list of exactly two str, the model path and then the
  // configuration path; anything else is a LoadFailure.
  nb::object paths = mod.attr("download_anpr_ocr_v17_model")(name);
  if (!nb::isinstance<nb::list>(paths) || nb::len(paths) != 2 ||
      !nb::isinstance<nb::str>(paths[0]) || !nb::isinstance<nb::str>(paths[1])) {
    throw LoadFailure();
  }
  if (r.verbose > 0) print_ocr_v17("Downloaded in " + seconds_since(start) + "s");
  r.model_data = read_nonempty(paths[0]);
  nb::bytes raw_config = read_nonempty(paths[1]);
  // The configuration is decoded as UTF-8 and parsed as JSON. Errors from either step propagate
  // into map_load_failures.
  nb::object text = raw_config.attr("decode")("utf-8");
  nb::object config = kanpr::import("json").attr("loads")(text);
  if (!nb::isinstance<nb::dict>(config)) throw LoadFailure();
  r.config = config;
  r.vocab = required(config, "vocab", builtins.attr("list"));
  nb::object raw_mappings = required(config, "national_mappings", builtins.attr("dict"));
  // The raw mappings are stored only after they pass through the module's
  // _normalize_national_mappings.
  r.national_mappings = mod.attr("_normalize_national_mappings")(raw_mappings);
  r.mean = np.attr("asarray")(required(config, "mean", nb::handle()), "float32");
  r.std = np.attr("asarray")(required(config, "std", nb::handle()), "float32");
  r.input_size = builtins.attr("tuple")(required(config, "input_size", builtins.attr("list")));
  nb::object max_len = required(config, "max_seq_length", builtins.attr("int"));
  r.max_seq_length = nb::cast<std::int32_t>(max_len);
  // The three skip indices and the end index are fixed at 0, 1, 2 and 3, not read from the
  // configuration.
  r.skip_index_1 = 0;
  r.skip_index_2 = 1;
  r.skip_index_3 = 2;
  r.end_index = 3;
  // Re-applies the region stored at construction, now against this model's mappings; an unknown
  // region warns and falls back here. The call goes through attribute lookup on the instance, as
  // does _initialize_backend below.
  self.attr("_set_region_internal")(r.region);
  if (r.verbose > 0) print_ocr_v17("Initializing runtime...");
  start = Clock::now();
  self.attr("_initialize_backend")();
  if (r.verbose > 0) print_ocr_v17("Ready in " + seconds_since(start) + "s");
  r.initialized = true;
}

// Runs the steps under map_load_failures with kLoadFailed as its text.
void download_and_load_model(nb::handle self, nb::handle model_name) {
  RecogniserBase& r = fields(self);
  const std::string name = strip_prefix(nb::cast<std::string>(model_name));
  kanpr::engine::map_load_failures(kLoadFailed, [&] { load_steps(self, r, name); });
}

void construct(nb::handle self, RecogniserBase& r, nb::handle model_name, nb::handle region,
               nb::handle backend) {
  check_text(model_name, "model_name");
  check_text(region, "region");
  check_text(backend, "backend");
  r.model_name = nb::borrow(model_name);
  // None passes check_text, but resolve_region_key raises TypeError for any value that is not
  // text.
  r.region = resolve_region_key(region);
  nb::object normalized = mod.attr("normalize_backend")(backend);
  if (!normalized.is_none() && !nb::isinstance<nb::str>(normalized)) {
    kanpr::raise(PyExc_TypeError, kBackendNotText);
  }
  r.backend = normalized;
  r.initialized = false;
  r.verbose = kanpr::engine::verbose_level();
  // The None check comes after the backend is normalised and the verbosity is read.
  if (model_name.is_none()) kanpr::raise(PyExc_AttributeError, kNoneName);
  const std::string given = nb::cast<std::string>(model_name);
  const std::string name = strip_prefix(given);
  // The name is validated without its prefix, but the error quotes it as given; for example, an
  // unlisted "v17_xyz" raises "Invalid model: v17_xyz".
  if (!models::is_one_of(name, models::kOcrModels)) {
    kanpr::raise(PyExc_ValueError, kInvalidModel + given);
  }
  if (r.verbose > 0) {
    print_ocr_v17("Initializing V17: " + given + ", region: " + text_or_none(region));
  }
  // The unstripped name is passed on, because download_and_load_model strips the prefix itself.
  self.attr("_download_and_load_model")(model_name);
}

// Prints its arguments when verbose, then looks the class up on the module at each call.
nb::object kt_anpr_ocr_v17(nb::handle model, nb::handle region, nb::handle backend) {
  if (kanpr::engine::verbose_level() > 0) {
    print_ocr_v17("Initializing Kestrova ANPR OCR V17 (2026)");
    print_ocr_v17("Model: " + text_or_none(model) + ", Region: " + text_or_none(region) +
                  ", Backend: " + text_or_none(backend));
  }
  return mod.attr("kt_anpr_ocr_v17_base")(model, region, backend);
}

// Unlike the internal setter, this refuses to run before a model has loaded.
void set_region(nb::handle self, nb::handle region) {
  check_text(region, "region");
  if (!fields(self).initialized) {
    kanpr::raise(PyExc_RuntimeError, kNotInitialized);
  }
  self.attr("_set_region_internal")(region);
}
}  // namespace

void print_ocr_v17(const std::string& message) {
  kanpr::engine::progress_line(kColour, kTag, message);
}

constexpr const char* kFactorySignature =
    "def kt_anpr_ocr_v17(model: str, region: str, backend: str | None = 'auto') -> "
    "kt_anpr_ocr_v17_base";
constexpr const char* kFactoryDoc = R"(A plate-text recogniser, loaded and ready.

  model: "fp32" or "int8", optionally with the prefix "v17_".
  region: the region whose characters the readings keep, for example "eude",
      "euplus" or "kr" (see ``available_regions``); "univ" keeps every
      character of the model, and an unknown region falls back to it with a
      warning.
  backend: "auto", "cpu", "cuda", "dml" or "trt", as for the detector.

The model and its configuration are read from the local model store, as
for the detector (scripts/install-demo-models fills it). Call
``predict(picture)`` on the result with a plate picture whose channels are
in blue-green-red order, as the pipeline's crops are (a uint8 array, or a
Pillow picture holding such bytes: reverse a photograph's red-green-blue
channels first), for a (text, confidence 0 to 100) pair, or with a list of
arrays for a list of pairs; ``set_region`` changes the region.

Raises ValueError for an unknown model name and for a model missing from the
store (its text names the folder), and RuntimeError when the model cannot be
loaded.)";

// __init__ builds RecogniserBase in place and then runs construct, which loads the model, so a
// returned instance is ready for predict.
nb::class_<RecogniserBase> register_recogniser(nb::module_& m) {
  nb::class_<RecogniserBase> cls(m, "kt_anpr_ocr_v17_base");
  cls.def(
         "__init__",
         [](nb::pointer_and_handle<RecogniserBase> inst, nb::handle model_name, nb::handle region,
            nb::handle backend) {
           new (inst.p) RecogniserBase();
           // The instance is marked ready before construct, whose calls through self cast it back
           // to RecogniserBase.
           nb::inst_mark_ready(inst.h);
           construct(inst.h, *inst.p, model_name, region, backend);
         },
         nb::arg("model_name").none(), nb::arg("region").none(), nb::arg("backend").none() = "auto")
      .def("_download_and_load_model", &download_and_load_model, nb::arg("model_name"))
      .def("_set_region_internal", &set_region_internal, nb::arg("region").none())
      .def("_initialize_backend", &initialize_backend)
      .def("set_region", &set_region, nb::arg("region").none())
      .def_prop_ro(
          "active_backend", [](RecogniserBase& r) { return r.backend; },
          nb::for_getter(nb::sig("def active_backend(self) -> str")))
      .def_prop_ro(
          "current_region", [](RecogniserBase& r) { return r.region; },
          nb::for_getter(nb::sig("def current_region(self) -> str")))
      .def_prop_ro(
          "available_regions", [](RecogniserBase& r) { return available_regions(r); },
          nb::for_getter(nb::sig("def available_regions(self) -> list[str]")));
  // The factory's arguments all accept None, and backend defaults to "auto".
  m.def("kt_anpr_ocr_v17", &kt_anpr_ocr_v17, nb::sig(kFactorySignature), nb::arg("model").none(),
        nb::arg("region").none(), nb::arg("backend").none() = "auto", kFactoryDoc);
  return cls;
}

}  // namespace kanpr::r_v17
