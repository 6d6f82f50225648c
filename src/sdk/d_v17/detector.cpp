// The detector base class: construction, model loading, and the detection
// call with its image preparation and box decoding.
#include "detector.hpp"

#include <nanobind/stl/string.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "kanpr/arrays.hpp"
#include "kanpr/decode.hpp"
#include "kanpr/engine.hpp"
#include "kanpr/pyfmt.hpp"

namespace kanpr::d_v17 {
namespace {
constexpr const char* kLoadFailed = "Model load failed (dv17)";
constexpr const char* kNotInitialized = "Detector not initialized";
constexpr const char* kNoInitializeBackend = "Subclass must implement _initialize_backend";
constexpr const char* kNoRunInference = "Subclass must implement _run_inference";
constexpr const char* kArgNotText = " must be str or None";
constexpr const char* kOutputShape = "detector output must have 2 or 3 dimensions, got ";
constexpr const char* kNmsNotArray = "nms must return a numpy array of positions";
constexpr const char* kNmsBadArray = "nms must return a 1-D int64 array of positions";
constexpr const char* kNmsOutOfRange = "nms returned position {} outside 0..{}";
constexpr const char* kClass = "license_plate";

using Clock = std::chrono::steady_clock;
using kanpr::engine::seconds_since;

// Casts the Python object to the C++ state shared by every detector class. nanobind raises if self
// is not a DetectorBase or one of its subclasses.
DetectorBase& fields(nb::handle self) { return nb::cast<DetectorBase&>(self); }

// Loading takes three steps. The provisioning function turns the model name into a local path. The
// whole file is read into model_data. Then the class's own _initialize_backend builds a session or
// engine from those bytes. initialized becomes true only at the end, so any failure leaves
// detect() refusing to run.
void download_and_load_model(nb::handle self, nb::handle model_name) {
  DetectorBase& d = fields(self);
  kanpr::engine::map_load_failures(kLoadFailed, [&] {
    const bool verbose = d.verbose > 0;
    auto start = Clock::now();
    if (verbose) print_detector("Downloading model: " + kanpr::pyfmt::str(model_name));
    nb::object path = mod.attr("download_anpr_detector_v17_model")(model_name);
    if (verbose) print_detector("Model downloaded in " + seconds_since(start) + " seconds");
    // The provisioning function must answer with text, because the answer is then used as a file
    // path.
    if (!nb::isinstance<nb::str>(path)) throw std::runtime_error("model path is not text");
    nb::bytes data = kanpr::engine::read_file(nb::cast<std::string>(path));
    d.model_data = data;
    if (data.size() == 0) throw std::runtime_error("empty model file");
    if (verbose) {
      print_detector("Initializing " + kanpr::pyfmt::upper(kanpr::pyfmt::str(d.backend)) +
                     " backend...");
    }
    start = Clock::now();
    // The call goes through Python attribute lookup, so the subclass's version runs. The base
    // class version only raises NotImplementedError.
    self.attr("_initialize_backend")();
    if (verbose) {
      print_detector("Backend initialized in " + seconds_since(start) + " seconds");
      print_detector("Model ready for inference");
    }
    // This is reached only when the backend has come up, which is the condition detect() checks.
    d.initialized = true;
  });
}

// Builds the network input of shape 1 x 3 x H x W, for example (1, 3, 640, 640). The fast path
// fills a freshly made float32 tensor in place. When it declines, the reference path returns a
// planar 3 x H x W array, and a batch axis is added so both paths give the same shape.
nb::object preprocess(nb::handle self, nb::handle image) {
  DetectorBase& d = fields(self);
  const int h = d.input_height, w = d.input_width;
  nb::object tensor = kanpr::engine::empty_f32(mod, nb::make_tuple(1, 3, h, w));
  if (kanpr::engine::prepare_fast(mod, image, h, w, kanpr::arrays::data<float>(tensor))) {
    return tensor;
  }
  nb::object planar = kanpr::engine::prepare_reference(mod, image, h, w);
  return mod.attr("np").attr("expand_dims")(planar, 0);
}

// Checks the answer of nms. It must be a 1-D int64 numpy array whose every element indexes the
// decoded boxes. With count 5, position 5 raises "outside 0..4". An empty array gives an empty
// list.
nb::object take_positions(nb::handle keep, size_t count) {
  nb::object np = mod.attr("np");
  if (!nb::isinstance(keep, np.attr("ndarray"))) {
    kanpr::raise(PyExc_TypeError, kNmsNotArray);
  }
  if (nb::cast<int>(keep.attr("ndim")) != 1 ||
      !keep.attr("dtype").equal(np.attr("dtype")("int64"))) {
    kanpr::raise(PyExc_ValueError, kNmsBadArray);
  }
  nb::list positions = nb::list(keep.attr("tolist")());
  for (nb::handle p : positions) {
    const auto i = nb::cast<long long>(p);
    if (i < 0 || static_cast<size_t>(i) >= count) {
      kanpr::raise(PyExc_ValueError, pyfmt::fill(kNmsOutOfRange, i, (long long)count - 1));
    }
  }
  return positions;
}

// image_shape is (height, width) of the image before resizing, and decode_boxes uses it to scale
// boxes back to pixels. Rows below conf_thres are dropped in decoding. The survivors are packed
// into arrays for nms, and each kept box becomes a dict.
nb::list postprocess(nb::handle self, nb::handle output, nb::handle image_shape) {
  DetectorBase& d = fields(self);
  const std::int32_t height = kanpr::engine::to_int32(image_shape[0]);
  const std::int32_t width = kanpr::engine::to_int32(image_shape[1]);
  nb::object np = mod.attr("np");
  nb::object out = np.attr("asarray")(output);
  // A batched output such as (1, 50, 5) becomes (50, 5). Only the first batch entry is used.
  if (nb::cast<int>(out.attr("ndim")) == 3) out = out[0];
  const int ndim = nb::cast<int>(out.attr("ndim"));
  if (ndim != 2) {
    kanpr::raise(PyExc_ValueError, kOutputShape + std::to_string(ndim));
  }
  // decode_boxes reads raw memory, so the rows must be dense float32.
  out = np.attr("ascontiguousarray")(out, "float32");
  std::vector<kanpr::image::ScoredBox> boxes;
  {
    const auto rows_of = kanpr::arrays::view<const float>(out);
    const auto rows = static_cast<std::int64_t>(rows_of.shape(0));
    const auto cols = static_cast<std::int64_t>(rows_of.shape(1));
    // Decoding works only on the raw buffer and plain values read beforehand, so other Python
    // threads may run meanwhile.
    nb::gil_scoped_release unlocked;
    boxes =
        kanpr::image::decode_boxes(rows_of.data(), rows, cols, cols, d.conf_thres, height, width);
  }
  nb::list result;
  // With nothing above the threshold, nms is never called.
  if (boxes.empty()) return result;
  const size_t n = boxes.size();
  nb::object box_arr = kanpr::engine::empty_f32(mod, nb::make_tuple(n, 4));
  nb::object score_arr = kanpr::engine::empty_f32(mod, nb::make_tuple(n));
  float* bp = kanpr::arrays::data<float>(box_arr);
  float* sp = kanpr::arrays::data<float>(score_arr);
  for (size_t i = 0; i < n; ++i) {
    bp[4 * i] = boxes[i].x1;
    bp[4 * i + 1] = boxes[i].y1;
    bp[4 * i + 2] = boxes[i].x2;
    bp[4 * i + 3] = boxes[i].y2;
    sp[i] = boxes[i].score;
  }
  // nms receives boxes as x1, y1, x2, y2 rows, with one score per row.
  nb::object keep = mod.attr("nms")(box_arr, score_arr, static_cast<double>(d.iou_thres));
  // Results follow the order of the positions nms returns, not the decoding order.
  for (nb::handle p : take_positions(keep, n)) {
    const auto& b = boxes[nb::cast<size_t>(p)];
    nb::dict rec;
    nb::list bbox;
    for (float v : {b.x1, b.y1, b.x2, b.y2}) bbox.append(nb::float_(static_cast<double>(v)));
    rec["bbox"] = bbox;
    rec["score"] = nb::float_(static_cast<double>(b.score));
    rec["class"] = kClass;
    result.append(rec);
  }
  return result;
}

// Calls the overridable steps _preprocess, _run_inference and _postprocess in that order. A None
// image gives an empty list. Any other non-array is converted with np.array.
nb::object detect(nb::handle self, nb::handle image) {
  DetectorBase& d = fields(self);
  if (!d.initialized) kanpr::raise(PyExc_RuntimeError, kNotInitialized);
  if (image.is_none()) return nb::list();
  nb::object np = mod.attr("np");
  nb::object img = nb::borrow(image);
  if (!nb::isinstance(img, np.attr("ndarray"))) img = np.attr("array")(img);
  nb::object tensor = self.attr("_preprocess")(img);
  nb::object output = self.attr("_run_inference")(tensor);
  // The first two dimensions of the converted image are taken as its height and width.
  nb::tuple shape = nb::tuple(img.attr("shape"));
  return self.attr("_postprocess")(output, nb::make_tuple(shape[0], shape[1]));
}

// Accepts None or str. Any other value raises, for example "backend must be str or None".
void check_text(nb::handle v, const char* name) {
  if (!v.is_none() && !nb::isinstance<nb::str>(v)) {
    kanpr::raise(PyExc_TypeError, std::string(name) + kArgNotText);
  }
}
}  // namespace

void print_detector(const std::string& message) {
  kanpr::engine::progress_line(kColour, kTag, message);
}

// Runs on a fresh object. It validates the text arguments and stores the thresholds and verbosity.
// It resolves the backend, which may fall back to "cpu", and derives precision and input size.
// Then it loads the model file named from these.
void construct(nb::handle self, DetectorBase& d, nb::handle resolution, nb::handle backend,
               nb::handle precision, float conf_thres, float iou_thres) {
  check_text(resolution, "resolution");
  check_text(backend, "backend");
  check_text(precision, "precision");
  d.resolution = nb::borrow(resolution);
  d.conf_thres = conf_thres;
  d.iou_thres = iou_thres;
  d.verbose = kanpr::engine::verbose_level();
  d.initialized = false;
  const std::string chosen = get_best_backend(backend);
  d.backend = nb::str(chosen.c_str());
  // Auto precision depends on the resolved backend. "trt" gives "fp16", while "cuda", "cpu" or
  // "trt_onnx" give "fp32". Any other value, including None, is kept as given.
  if (!precision.is_none() && nb::cast<std::string>(precision) == "auto") {
    d.precision = nb::str(chosen == "trt" ? "fp16" : "fp32");
  } else {
    d.precision = nb::borrow(precision);
  }
  // Only "320p" selects 320 x 320. None, "640p" or anything else selects 640 x 640.
  const bool small = !resolution.is_none() && nb::cast<std::string>(resolution) == "320p";
  d.input_height = d.input_width = small ? 320 : 640;
  // For example, resolution "640p", backend "cpu" and precision "fp32" give "640p_fp32".
  const std::string name = get_v17_model_filename(d.resolution, chosen, d.precision);
  self.attr("_download_and_load_model")(name);
}

// The base class binds the shared __init__, detection and the active_backend property. Its
// _initialize_backend and _run_inference only raise, so a usable detector must come from a
// subclass that replaces them.
void register_base(nb::module_& m) {
  nb::class_<DetectorBase> base(m, "kt_anpr_detector_v17_base");
  bind_init(base);
  base.def("_download_and_load_model", &download_and_load_model, nb::arg("model_name").none())
      .def("_initialize_backend",
           [](nb::handle) { kanpr::raise(PyExc_NotImplementedError, kNoInitializeBackend); })
      .def("detector", &detect,
           nb::sig("def detector(self, image: numpy.ndarray | None) -> "
                   "list[dict[str, typing.Any]]"),
           nb::arg("image").none())
      .def("_preprocess", &preprocess, nb::arg("image"))
      .def(
          "_run_inference",
          [](nb::handle, nb::handle) -> nb::object {
            // The lambda declares an object return type so it fits the binding, even though it
            // always raises.
            kanpr::raise(PyExc_NotImplementedError, kNoRunInference);
          },
          nb::arg("input_tensor").none())
      .def("_postprocess", &postprocess, nb::arg("output"), nb::arg("image_shape"))
      .def_prop_ro(
          "active_backend", [](DetectorBase& d) { return d.backend; },
          nb::for_getter(nb::sig("def active_backend(self) -> str")));
}

}  // namespace kanpr::d_v17
