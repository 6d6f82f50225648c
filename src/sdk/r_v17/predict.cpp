// Recogniser prediction: one batch tensor and one inference run per call, then
// greedy decoding of every picture restricted to the region's classes.
#include <cmath>
#include <optional>
#include <vector>

#include "kanpr/arrays.hpp"
#include "kanpr/decode.hpp"
#include "kanpr/engine.hpp"
#include "recogniser.hpp"

namespace kanpr::r_v17 {
namespace {
constexpr const char* kInvalidInput = "Invalid input";
constexpr const char* kNotArray = "each image must be a numpy array, not ";
constexpr const char* kLogitsShape = "recogniser output per image must be steps x classes, got ";
constexpr const char* kNoClasses = "recogniser output has no classes";

RecogniserBase& fields(nb::handle self) { return nb::cast<RecogniserBase&>(self); }

bool is_array(nb::handle obj) { return nb::isinstance(obj, mod.attr("np").attr("ndarray")); }

nb::object predict(nb::handle self, nb::handle images) {
  if (!fields(self).initialized) {
    kanpr::raise(PyExc_RuntimeError, kNotInitialized);
  }
  nb::list batch;
  bool single = true;
  if (is_array(images)) {
    batch.append(images);
  } else if (nb::isinstance<nb::list>(images)) {
    batch = nb::borrow<nb::list>(images);
    single = false;
  } else {
    try {
      batch.append(mod.attr("np").attr("array")(images));
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e)) throw;
      kanpr::raise(PyExc_ValueError, kInvalidInput);
    }
  }
  if (nb::len(batch) == 0) return nb::list();
  nb::object results = self.attr("_predict_batch")(batch);
  return single ? nb::object(results[0]) : results;
}

nb::list predict_batch(nb::handle self, nb::handle images) {
  nb::object tensor = self.attr("_preprocess_batch")(images);
  nb::object outputs = self.attr("_run_inference")(tensor);
  nb::list readings;
  const size_t n = nb::len(images);
  for (size_t i = 0; i < n; ++i) {
    readings.append(self.attr("_postprocess_single")(outputs[nb::int_(i)]));
  }
  return readings;
}

nb::object preprocess_batch(nb::handle self, nb::handle images) {
  RecogniserBase& r = fields(self);
  const std::int32_t h = kanpr::engine::to_int32(r.input_size[0]);
  const std::int32_t w = kanpr::engine::to_int32(r.input_size[1]);
  const size_t n = nb::len(images);
  nb::object tensor = mod.attr("np").attr("zeros")(nb::make_tuple(n, 3, h, w), "float32");
  float* base = kanpr::arrays::data<float>(tensor);
  const size_t plane = static_cast<size_t>(3) * h * w;
  for (size_t i = 0; i < n; ++i) {
    nb::object picture = images[nb::int_(i)];
    if (!is_array(picture)) {
      kanpr::raise(PyExc_TypeError,
                   kNotArray + nb::cast<std::string>(picture.type().attr("__name__")));
    }
    if (kanpr::engine::prepare_fast(mod, picture, h, w, base + i * plane)) continue;
    tensor[nb::int_(i)] = kanpr::engine::prepare_reference(mod, picture, h, w);
  }
  return tensor;
}

nb::object run_inference(nb::handle self, nb::handle batch) {
  return kanpr::engine::run_first_output(fields(self).session, batch);
}

// x - max(x), with NumPy's max (the first NaN wins).
void shift_by_max(const float* in, size_t n, float* out) {
  float m = in[0];
  for (size_t i = 1; i < n; ++i) {
    if (std::isnan(m)) break;
    if (in[i] > m || std::isnan(in[i])) m = in[i];
  }
  for (size_t i = 0; i < n; ++i) out[i] = in[i] - m;
}

// e / sum(e), the sum in NumPy's pairwise order.
void divide_by_sum(float* e, size_t n) {
  const float s = kanpr::image::numpy_sum(e, static_cast<std::int64_t>(n));
  for (size_t i = 0; i < n; ++i) e[i] = e[i] / s;
}

bool is_float32(nb::handle arr) {
  nb::object np = mod.attr("np");
  return arr.attr("dtype").equal(np.attr("dtype")("float32"));
}

// exp(x - max(x)) / sum: the exponential comes from NumPy so the values are
// bit for bit those of the array library; max, sum and division are done here
// in its order.
nb::object softmax(nb::handle self, nb::handle x) {
  nb::object np = mod.attr("np");
  nb::object arr = np.attr("asarray")(x);
  if (!is_float32(arr) || nb::cast<int>(arr.attr("ndim")) != 1 || nb::len(arr) == 0) {
    nb::object e = np.attr("exp")(arr - np.attr("max")(arr));
    return e / np.attr("sum")(e);
  }
  const size_t n = nb::len(arr);
  nb::object out = kanpr::engine::empty_f32(mod, nb::make_tuple(n));
  float* o = kanpr::arrays::data<float>(out);
  {
    nb::object contiguous = np.attr("ascontiguousarray")(arr);
    shift_by_max(kanpr::arrays::data<const float>(contiguous), n, o);
  }
  np.attr("exp")(out, nb::arg("out") = out);
  divide_by_sum(o, n);
  return out;
}

// The softmax of every step of float32 logits at once, as `softmax` gives it
// row by row: NumPy's exponential of a value does not depend on the array
// around it, so one call serves all steps.
nb::object softmax_rows(nb::handle logits, std::int32_t steps, std::int32_t classes) {
  nb::object np = mod.attr("np");
  nb::object out = kanpr::engine::empty_f32(mod, nb::make_tuple(steps, classes));
  float* o = kanpr::arrays::data<float>(out);
  {
    nb::object contiguous = np.attr("ascontiguousarray")(logits);
    const float* in = kanpr::arrays::data<const float>(contiguous);
    for (std::int32_t t = 0; t < steps; ++t) {
      const size_t row = static_cast<size_t>(t) * classes;
      shift_by_max(in + row, classes, o + row);
    }
  }
  np.attr("exp")(out, nb::arg("out") = out);
  return out;
}

nb::object decode_indices(nb::handle self, nb::handle indices) {
  nb::handle vocab = fields(self).vocab;
  const long long size = static_cast<long long>(nb::len(vocab));
  nb::list taken;
  for (nb::handle index : indices) {
    const std::optional<std::int64_t> i = kanpr::engine::to_position(index);
    if (i && *i >= 0 && *i < size) taken.append(vocab[nb::int_(*i)]);
  }
  return nb::str("").attr("join")(taken);
}

nb::object postprocess_single(nb::handle self, nb::handle logits) {
  RecogniserBase& r = fields(self);
  nb::object np = mod.attr("np");
  nb::object arr = np.attr("asarray")(logits);
  const int ndim = nb::cast<int>(arr.attr("ndim"));
  if (ndim != 2) {
    kanpr::raise(PyExc_ValueError, kLogitsShape + std::to_string(ndim) + "-D");
  }
  nb::tuple shape = nb::tuple(arr.attr("shape"));
  const std::int32_t steps = kanpr::engine::to_int32(shape[0]);
  const std::int32_t classes = kanpr::engine::to_int32(shape[1]);
  if (steps > 0 && classes == 0) kanpr::raise(PyExc_ValueError, kNoClasses);
  std::vector<std::int64_t> allowed;
  for (nb::handle k : r.allowed_indices) {
    // An index too large for 64 bits lies beyond every class and is ignored.
    if (const std::optional<std::int64_t> i = kanpr::engine::to_position(k)) allowed.push_back(*i);
  }
  // Skip the Python call per step unless a subclass or the instance replaced _softmax.
  nb::object base_softmax = mod.attr("kt_anpr_ocr_v17_base").attr("_softmax");
  nb::object softmax_of = self.attr("_softmax");
  const bool own_softmax =
      nb::hasattr(softmax_of, "__func__") && softmax_of.attr("__func__").is(base_softmax);
  // With the class's own softmax every step's probabilities come from one
  // exponential call; a replaced _softmax is called step by step.
  const bool all_at_once = own_softmax && steps > 0 && is_float32(arr);
  nb::object probs = all_at_once ? softmax_rows(arr, steps, classes) : nb::object();
  float* all = all_at_once ? kanpr::arrays::data<float>(probs) : nullptr;
  std::vector<float> scratch;
  nb::list kept;
  float c = 1.0f;
  for (std::int32_t t = 0; t < steps; ++t) {
    const float* row;
    nb::object p32;
    if (all_at_once) {
      float* step = all + static_cast<size_t>(t) * classes;
      divide_by_sum(step, classes);
      row = step;
    } else {
      nb::object p = own_softmax ? softmax(self, arr[nb::int_(t)]) : softmax_of(arr[nb::int_(t)]);
      p32 = np.attr("ascontiguousarray")(p, "float32");
      row = kanpr::arrays::data<const float>(p32);
    }
    const auto choice = kanpr::image::restricted_choice(row, classes, allowed, scratch);
    c = c * choice.prob;
    if (choice.index == r.end_index) break;
    if (choice.index == r.skip_index_1 || choice.index == r.skip_index_2 ||
        choice.index == r.skip_index_3) {
      continue;
    }
    kept.append(nb::int_(choice.index));
  }
  nb::object text = self.attr("_decode_indices")(kept);
  const double confidence = std::trunc(static_cast<double>(c) * 100.0);
  return nb::make_tuple(text, nb::int_(static_cast<long long>(confidence)));
}
}  // namespace

void register_prediction(nb::class_<RecogniserBase>& cls) {
  // One picture gives one (text, confidence) pair, a list gives a list of them.
  cls.def("predict", &predict, nb::sig("def predict(self, images: typing.Any) -> typing.Any"),
          nb::arg("images").none())
      .def("_predict_batch", &predict_batch, nb::arg("images"))
      .def("_preprocess_batch", &preprocess_batch, nb::arg("images"))
      .def("_run_inference", &run_inference, nb::arg("batch"))
      .def("_postprocess_single", &postprocess_single, nb::arg("logits"))
      .def("_softmax", &softmax, nb::arg("x"))
      .def("_decode_indices", &decode_indices, nb::arg("indices"));
}

}  // namespace kanpr::r_v17
