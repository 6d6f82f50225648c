// The detector factory and the choice of back-end from what the machine offers.
#include <nanobind/stl/string.h>

#include "detector.hpp"
#include "kanpr/engine.hpp"
#include "kanpr/model_names.hpp"
#include "kanpr/pyfmt.hpp"

namespace kanpr::d_v17 {
namespace {
constexpr const char* kInvalidModel = "Invalid model: ";
constexpr const char* kInvalidV17Name = "Invalid v17 model name: ";
constexpr const char* kNotTextName = "model_name must be str, not ";
// A None model name raises AttributeError with the same text Python gives for calling startswith
// on None.
constexpr const char* kNoneName = "'NoneType' object has no attribute 'startswith'";
constexpr const char* kBackendNotText = "normalize_backend must answer str or None";
// Its four characters are what substr(4) removes.
constexpr const char* kPrefix = "v17_";

// None becomes the text "None" in file names and messages. Resolution None with precision "fp32"
// gives "None_fp32".
std::string text_or_none(nb::handle v) { return v.is_none() ? "None" : nb::cast<std::string>(v); }

// The factory validates the name, checks it against the known detector models, and splits it into
// resolution and precision. It normalises and resolves the backend and prints a summary when
// verbose. Then it constructs the class matching the resolved backend.
nb::object kt_anpr_detector_v17(nb::handle model_name, nb::handle backend, nb::handle conf_thres,
                                nb::handle iou_thres) {
  const bool verbose = kanpr::engine::verbose_level() > 0;
  if (model_name.is_none()) kanpr::raise(PyExc_AttributeError, kNoneName);
  if (!nb::isinstance<nb::str>(model_name)) {
    kanpr::raise(PyExc_TypeError,
                 kNotTextName + nb::cast<std::string>(model_name.type().attr("__name__")));
  }
  const std::string name = nb::cast<std::string>(model_name);
  // rfind at position 0 tests for the prefix, so "v17_320p_fp32" is checked as "320p_fp32".
  const std::string bare = name.rfind(kPrefix, 0) == 0 ? name.substr(4) : name;
  if (!models::is_one_of(bare, models::kDetectorModels)) {
    kanpr::raise(PyExc_ValueError, kInvalidModel + name);
  }
  // The full name is parsed. The parser itself drops a leading part equal to models::kVersion.
  nb::tuple parsed = parse_v17_model_string(name);
  if (parsed[0].is_none()) kanpr::raise(PyExc_ValueError, kInvalidV17Name + name);
  // normalize_backend may answer only str or None, because get_best_backend casts any non-None
  // answer to text.
  nb::object normalized = mod.attr("normalize_backend")(backend);
  if (!normalized.is_none() && !nb::isinstance<nb::str>(normalized)) {
    kanpr::raise(PyExc_TypeError, kBackendNotText);
  }
  const std::string resolved = get_best_backend(normalized);
  if (verbose) {
    print_detector("Initializing Kestrova ANPR Detector v17");
    print_detector("Model: " + name);
    print_detector("Backend: " + kanpr::pyfmt::upper(resolved));
    print_detector("Precision: " + text_or_none(parsed[1]));
    print_detector("Confidence threshold: " + kanpr::pyfmt::str(conf_thres));
    print_detector("IoU threshold: " + kanpr::pyfmt::str(iou_thres));
  }
  // Any other resolved name, such as "cpu" or "trt_onnx", gets the CPU class.
  const char* cls = resolved == "trt"    ? "kt_anpr_detector_v17_trt"
                    : resolved == "cuda" ? "kt_anpr_detector_v17_cuda"
                    : resolved == "dml"  ? "kt_anpr_detector_v17_dml"
                                         : "kt_anpr_detector_v17_cpu";
  // The resolved name is passed on as backend, and construct resolves it again against the
  // backends available at that moment.
  return mod.attr(cls)(parsed[0], resolved, parsed[1], conf_thres, iou_thres);
}
}  // namespace

// The list is built as "cpu" first, then "dml" and "cuda" from the ONNX Runtime providers. Last
// comes "trt" when the TensorRT imports succeeded, or otherwise "trt_onnx" when ONNX Runtime lists
// its TensorRT provider.
nb::list detect_available_backends() {
  nb::list available;
  available.append(models::kCpuBackend);
  try {
    nb::object providers = mod.attr("ort").attr("get_available_providers")();
    // An answer that is not a list leaves only "cpu".
    if (!nb::isinstance<nb::list>(providers)) return available;
    if (kanpr::contains(providers, "DmlExecutionProvider")) available.append("dml");
    if (kanpr::contains(providers, "CUDAExecutionProvider")) available.append("cuda");
    if (nb::cast<bool>(mod.attr("HAS_TENSORRT"))) {
      available.append("trt");
    } else if (kanpr::contains(providers, "TensorrtExecutionProvider")) {
      available.append("trt_onnx");
    }
  } catch (nb::python_error& e) {
    // An unusable provider query leaves what was found so far (at least "cpu").
    if (!is_ordinary_error(e)) throw;
  }
  return available;
}

// None warns through backend_unavailable and gives "cpu". "auto" prefers "cuda", then "dml", then
// "cpu", and never picks a TensorRT backend. An available explicit name is returned as is. "trt"
// without native TensorRT falls to "trt_onnx" when that exists. Anything else warns and gives
// "cpu".
std::string get_best_backend(nb::handle requested_name) {
  nb::list available = detect_available_backends();
  if (requested_name.is_none()) {
    mod.attr("backend_unavailable")(requested_name);
    return models::kCpuBackend;
  }
  const std::string requested = nb::cast<std::string>(requested_name);
  if (requested == "auto") {
    if (kanpr::contains(available, "cuda")) return "cuda";
    if (kanpr::contains(available, "dml")) return "dml";
    return models::kCpuBackend;
  }
  if (kanpr::contains(available, requested.c_str())) return requested;
  if (requested == "trt" && kanpr::contains(available, "trt_onnx")) return "trt_onnx";
  mod.attr("backend_unavailable")(requested_name);
  return models::kCpuBackend;
}

// Splits on "_" and must leave exactly two parts. "320p_fp32" gives ("320p", "fp32"). "320p" or
// "320p_fp32_x" gives (None, None).
nb::tuple parse_v17_model_string(const std::string& name) {
  nb::list parts = nb::borrow<nb::list>(nb::str(name.c_str()).attr("split")("_"));
  if (nb::len(parts) > 0 && nb::cast<std::string>(parts[0]) == models::kVersion)
    parts.attr("pop")(0);
  if (nb::len(parts) != 2) return nb::make_tuple(nb::none(), nb::none());
  return nb::make_tuple(parts[0], parts[1]);
}

// TensorRT files accept only "fp8" or "fp16", and any other precision becomes "fp16", so ("640p",
// "trt", "fp32") gives "640p_trt_fp16". Other backends join resolution and precision, as in
// "320p_fp32".
std::string get_v17_model_filename(nb::handle resolution, const std::string& backend,
                                   nb::handle precision) {
  const std::string res = text_or_none(resolution), prec = text_or_none(precision);
  if (backend == "trt") {
    return res + "_trt_" + (prec == "fp8" || prec == "fp16" ? prec : std::string("fp16"));
  }
  return res + "_" + prec;
}

// This is the signature shown to Python tools in place of nanobind's generated one.
constexpr const char* kFactorySignature =
    "def kt_anpr_detector_v17(model_name: str, backend: str = 'auto', conf_thres: float = 0.25, "
    "iou_thres: float = 0.5) -> kt_anpr_detector_v17_base";
constexpr const char* kFactoryDoc = R"(A plate detector, loaded and ready.

  model_name: "320p_fp32" (faster) or "640p_fp32" (finds smaller plates),
      optionally with the prefix "v17_".
  backend: "auto" (the best the machine offers: CUDA, then DirectML, then
      the CPU), "cpu", "cuda", "dml" or "trt"; an unavailable one falls back
      to the CPU with a warning.
  conf_thres: the lowest score a box keeps (0 to 1).
  iou_thres: the overlap above which a weaker box is dropped (0 to 1).

The model file is read from the local model store
($KESTROVA_ANPR_HOME/models/v17, by default ~/.kestrova/anpr/models/v17),
and only when its size and SHA-256 match the package's records. No public
download exists: scripts/install-demo-models fills the store, or copy the
files there. Call ``detector(image)`` on the result with a blue-green-red
uint8 array; it gives a list of dicts with "bbox" ([x1, y1, x2, y2] in
pixels), "score" and "class".

Raises ValueError for an unknown model name and for a model missing from the
store (its text names the folder); errors of loading the model reach the
caller.)";

// __all__ lists only the factory, so a star import exports nothing else.
void register_factory(nb::module_& m) {
  m.def("kt_anpr_detector_v17", &kt_anpr_detector_v17, nb::sig(kFactorySignature),
        nb::arg("model_name").none(), nb::arg("backend").none() = "auto",
        nb::arg("conf_thres") = 0.25, nb::arg("iou_thres") = 0.5, kFactoryDoc);
  nb::list all;
  all.append("kt_anpr_detector_v17");
  m.attr("__all__") = all;
}

}  // namespace kanpr::d_v17
