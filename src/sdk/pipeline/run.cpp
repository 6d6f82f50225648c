// One recognition run: time the detector, cut each box out of the image as a
// view, read the plates, build the result record, then the optional merge.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kanpr/picture.hpp"
#include "kanpr/pyfmt.hpp"
#include "pipeline.hpp"

namespace kanpr::sdk {
namespace {

constexpr const char* kUnpackTooManyText = "too many values to unpack (expected 4)";
constexpr const char* kUnpackTooFewText = "not enough values to unpack (expected {}, got {})";
constexpr const char* kAnswerWithoutCropText = "list index out of range";
constexpr const char* kRecogniserModule = "kestrova_anpr.kestrova_anpr_r_v17";
constexpr const char* kRecogniserClass = "kt_anpr_ocr_v17_base";

std::string too_few_text(int expected, Py_ssize_t got) {
  return pyfmt::fill(kUnpackTooFewText, expected, got).c_str();
}

double now() { return nb::cast<double>(mod.attr("time").attr("time")()); }

nb::float_ seconds(double span) { return nb::float_(pyfmt::round(span, 2)); }

nb::object to_int(nb::handle value) {
  nb::object out = nb::steal(PyNumber_Long(value.ptr()));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

std::int64_t saturated(nb::handle py_int) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(py_int.ptr(), &overflow);
  if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
  if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

// A detection box truncated to integers. The Python ints go into "ltrb" as
// they are; the crop uses them with negative values moved to 0, since a
// negative index would count from the far edge and cut the wrong region.
struct Box {
  nb::object left, top, right, bottom;
  std::int64_t l, t, r, b;

  nb::list ltrb() const {
    nb::list out;
    out.append(left);
    out.append(top);
    out.append(right);
    out.append(bottom);
    return out;
  }
};

Box box_of(nb::handle detection) {
  nb::object raw = mod.attr("_get_box")(detection);
  std::vector<nb::object> values;
  for (nb::handle v : raw) {
    if (values.size() == 4) raise(PyExc_ValueError, kUnpackTooManyText);
    values.push_back(nb::borrow(v));
  }
  if (values.size() != 4) raise(PyExc_ValueError, too_few_text(4, values.size()));
  Box box;
  box.left = to_int(values[0]);
  box.top = to_int(values[1]);
  box.right = to_int(values[2]);
  box.bottom = to_int(values[3]);
  box.l = std::max<std::int64_t>(saturated(box.left), 0);
  box.t = std::max<std::int64_t>(saturated(box.top), 0);
  box.r = std::max<std::int64_t>(saturated(box.right), 0);
  box.b = std::max<std::int64_t>(saturated(box.bottom), 0);
  return box;
}

// "score" x 100 truncated toward zero, in the score's own arithmetic.
nb::object confidence(nb::handle detection) {
  nb::object score = detection[nb::str("score")];
  nb::object hundred = nb::int_(100);
  nb::object product = nb::steal(PyNumber_Multiply(score.ptr(), hundred.ptr()));
  if (!product.is_valid()) throw nb::python_error();
  return to_int(product);
}

nb::dict plate(nb::handle ocr, nb::handle ocr_conf, nb::handle ltrb, nb::handle ltrb_conf) {
  nb::dict p;
  p["ocr"] = ocr;
  p["ocr_conf"] = ocr_conf;
  p["ltrb"] = ltrb;
  p["ltrb_conf"] = ltrb_conf;
  return p;
}

nb::dict plate_from_answer(nb::handle answer, nb::handle ltrb, nb::handle ltrb_conf) {
  return plate(answer[0], answer[1], ltrb, ltrb_conf);
}

nb::dict result_record(nb::handle plates, double det_sec, double ocr_sec) {
  nb::dict out;
  out["results"] = plates;
  out["ltrb_proc_sec"] = seconds(det_sec);
  out["ocr_proc_sec"] = seconds(ocr_sec);
  return out;
}

// Crops of the run's image. An 8-bit H x W x C NumPy array is read in place by
// C++; anything else goes through the array library's own slicing.
class Crops {
 public:
  explicit Crops(nb::handle img)
      : img_(img), image8_(picture::borrow_image8(mod.attr("np"), img)) {}

  bool empty(const Box& box) const {
    if (!image8_) return nb::cast<std::int64_t>(view(box).attr("size")) == 0;
    auto [t, l, b, r] = clamped(box);
    return b <= t || r <= l || image8_->channels() == 0;
  }

  // img[top:bottom, left:right]: a view, no pixels copied.
  nb::object view(const Box& box) const {
    nb::object rows = nb::steal(PySlice_New(nb::int_(box.t).ptr(), nb::int_(box.b).ptr(), nullptr));
    nb::object cols = nb::steal(PySlice_New(nb::int_(box.l).ptr(), nb::int_(box.r).ptr(), nullptr));
    return img_[nb::make_tuple(rows, cols)];
  }

  // True when a crop's picture holds exactly the bytes of its view.
  bool picture_is_view() const { return image8_ && image8_->channels() == 3; }

  // The crop as a picture of mode "RGB", its bytes in the image's channel order.
  nb::object picture(const Box& box) const {
    if (picture_is_view()) {
      auto [t, l, b, r] = clamped(box);
      return picture::picture_from_view(mod.attr("Image"), image8_->region(t, l, b, r));
    }
    return as_rgb(mod.attr("Image").attr("fromarray")(view(box)));
  }

  nb::object whole_picture() const {
    if (picture_is_view()) {
      return picture::picture_from_view(mod.attr("Image"), image8_->whole());
    }
    return as_rgb(mod.attr("Image").attr("fromarray")(img_));
  }

 private:
  static nb::object as_rgb(nb::object pic) {
    if (pic.attr("mode").equal(nb::str("RGB"))) return pic;
    return pic.attr("convert")("RGB");
  }

  // Slice bounds as NumPy applies them: stops past the edge stop at the edge.
  std::array<std::int64_t, 4> clamped(const Box& box) const {
    const std::int64_t h = image8_->height(), w = image8_->width();
    return {std::min(box.t, h), std::min(box.l, w), std::min(box.b, h), std::min(box.r, w)};
  }

  nb::handle img_;
  std::optional<picture::Image8> image8_;
};

// True when the recogniser's `predict` is the generation-17 class's own, which
// turns a picture into its array before anything else: such a recogniser can
// take the crop's view as it is, without the round trip through a picture.
bool has_own_predict(nb::handle recogniser) {
  nb::object loaded = import("sys").attr("modules").attr("get")(kRecogniserModule);
  if (loaded.is_none()) return false;  // then it cannot be one of ours
  nb::object own = loaded.attr(kRecogniserClass).attr("__dict__")["predict"];
  nb::object predict = nb::getattr(recogniser, "predict", nb::none());
  return nb::getattr(predict, "__func__", nb::none()).is(own);
}

bool is_v14(nb::handle recogniser) { return nb::cast<bool>(mod.attr("_is_v14_ocr")(recogniser)); }

// Detector present: detect, then boxes only, one batch call, or one call per crop.
nb::dict run_with_detector(nb::handle anpr_d, nb::handle anpr_r, nb::handle img) {
  double det_sec = 0.0, ocr_sec = 0.0;
  double start = now();
  nb::object detections = anpr_d.attr("detector")(img);
  det_sec = now() - start;
  if (nb::len(detections) == 0) return result_record(nb::list(), det_sec, 0.0);

  Crops crops(img);
  nb::list plates;
  if (anpr_r.is_none()) {
    for (nb::handle det : detections) {
      Box box = box_of(det);
      if (crops.empty(box)) continue;
      plates.append(plate(nb::str(""), nb::float_(0.0), box.ltrb(), confidence(det)));
    }
  } else if (is_v14(anpr_r)) {
    nb::list views;
    std::vector<std::pair<nb::object, nb::object>> boxes;
    for (nb::handle det : detections) {
      Box box = box_of(det);
      if (crops.empty(box)) continue;
      views.append(crops.view(box));
      boxes.emplace_back(box.ltrb(), confidence(det));
    }
    if (nb::len(views) > 0) {
      start = now();
      nb::object answers = anpr_r.attr("predict")(views);
      ocr_sec = now() - start;
      std::size_t i = 0;
      for (nb::handle answer : answers) {
        if (i >= boxes.size()) raise(PyExc_IndexError, kAnswerWithoutCropText);
        plates.append(plate_from_answer(answer, boxes[i].first, boxes[i].second));
        ++i;
      }
    }
  } else {
    const bool hand_view = crops.picture_is_view() && has_own_predict(anpr_r);
    for (nb::handle det : detections) {
      Box box = box_of(det);
      if (crops.empty(box)) continue;
      nb::object pic = hand_view ? crops.view(box) : crops.picture(box);
      start = now();
      nb::object answer = anpr_r.attr("predict")(pic);
      ocr_sec += now() - start;
      plates.append(plate_from_answer(answer, box.ltrb(), confidence(det)));
    }
  }
  return result_record(plates, det_sec, ocr_sec);
}

// No detector: the whole image is the one plate picture.
nb::dict run_without_detector(nb::handle anpr_r, nb::handle img) {
  nb::object shape = img.attr("shape");
  const Py_ssize_t dims = nb::len(shape);
  if (dims < 2) raise(PyExc_ValueError, too_few_text(2, dims));
  nb::list ltrb;
  ltrb.append(nb::int_(0));
  ltrb.append(nb::int_(0));
  ltrb.append(shape[1]);
  ltrb.append(shape[0]);
  nb::object full = nb::int_(100);

  nb::list plates;
  double start = now();
  if (is_v14(anpr_r)) {
    nb::list batch;
    batch.append(img);
    nb::object answers = anpr_r.attr("predict")(batch);
    const double ocr_sec = now() - start;
    for (nb::handle answer : answers) {
      plates.append(plate_from_answer(answer, ltrb.attr("copy")(), full));
    }
    return result_record(plates, 0.0, ocr_sec);
  }
  nb::object pic = Crops(img).whole_picture();
  nb::object answer = anpr_r.attr("predict")(pic);
  const double ocr_sec = now() - start;
  plates.append(plate_from_answer(answer, ltrb, full));
  return result_record(plates, 0.0, ocr_sec);
}

nb::dict run_pipeline(nb::handle anpr_d, nb::handle anpr_r, nb::handle img, nb::handle mmc) {
  nb::dict result;
  if (!anpr_d.is_none()) {
    result = run_with_detector(anpr_d, anpr_r, img);
  } else if (!anpr_r.is_none()) {
    result = run_without_detector(anpr_r, img);
  } else {
    return result_record(nb::list(), 0.0, 0.0);
  }
  nb::object plates = result["results"];
  if (!mmc.is_none() && nb::len(plates) > 0) {
    mod.attr("_enrich_mmc")(mmc, img, plates, result);
  }
  return result;
}

nb::object get_box(nb::handle detection) {
  nb::str bbox("bbox");
  if (contains(detection, bbox)) return detection[bbox];
  return detection[nb::str("box")];
}

bool is_v14_ocr(nb::handle recogniser) {
  nb::object name = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(recogniser.ptr())))
                        .attr("__name__")
                        .attr("lower")();
  return contains(name, "v14");
}

}  // namespace

void register_run(nb::module_& m) {
  using namespace nb::literals;
  m.def("_run_pipeline", &run_pipeline, "anpr_d"_a.none(), "anpr_r"_a.none(), "img"_a.none(),
        "mmc"_a.none());
  m.def("_get_box", &get_box, "det"_a);
  m.def("_is_v14_ocr", &is_v14_ocr, "ocr"_a.none());
}

}  // namespace kanpr::sdk
