// The three public entry points: sort out the loosely positioned arguments,
// bring the image into a blue-green-red array, hand over to the run.
#include <exception>

#include "kanpr/picture.hpp"
#include "kanpr/raster.hpp"
#include "kanpr/scope.hpp"
#include "pipeline.hpp"

namespace kanpr::sdk {
namespace {

// Raised by resolve when the first argument offers neither a detector nor a predict operation.
constexpr const char* kNotAModelText = "First arg must be a detector or OCR model";
// Covers every ordinary failure to open or decode a file that is not a refused format.
constexpr const char* kLoadFailedText = "Failed to load image";

// What help() shows for the three entry points: their types, and what they
// take, give and raise.
constexpr const char* kDetector = "kestrova_anpr.kestrova_anpr_d_v17.kt_anpr_detector_v17_base";
// Used only in the signature text that help() and stubs show; nothing is type-checked against
// these names.
constexpr const char* kRecogniser = "kestrova_anpr.kestrova_anpr_r_v17.kt_anpr_ocr_v17_base";

// Shared by all three docstrings, which add their own first lines in front of it.
constexpr const char* kCallForms = R"(
The engines come first, then the image, then an optional make/model/colour
client: (detector, recogniser, image[, mmc]), (detector, image[, mmc]) or
(recogniser, image[, mmc]). Engines are recognised by what they offer: a
detector has ``detector(image)``, a recogniser ``predict(picture)``, so the
engines of ``kt_anpr_detector_v17`` and ``kt_anpr_ocr_v17`` and compatible
objects of your own all work. Without a detector the whole image is read as
one plate; without a recogniser the plates come back with empty texts.
)";

constexpr const char* kResultAndErrors = R"(
Returns a dict with the keys, in this order:
  "results": one dict per plate, in the detector's order: "ocr" (the text),
      "ocr_conf" (the recogniser's confidence, 0 to 100), "ltrb" ([left, top,
      right, bottom] in pixels of the image) and "ltrb_conf" (the detection
      score times 100, truncated);
  "ltrb_proc_sec", "ocr_proc_sec": seconds spent detecting and reading,
      rounded to 2 decimals.
With a make/model/colour client, each plate also gets the vehicle attributes
it found, and the dict its "mmc_*" figures (or "mmc_error").

Raises TypeError when the first argument is neither a detector nor a
recogniser. Errors of the engines reach the caller as they are.)";

// hasattr() semantics: only a missing attribute counts as false; any other
// failure of the lookup reaches the caller.
bool has_operation(nb::handle obj, const char* name) {
  // None never counts as an engine, and it is rejected before any attribute lookup.
  if (obj.is_none()) return false;
  // A successful lookup returns a new reference, which is dropped at once because only its
  // existence matters.
  PyObject* found = PyObject_GetAttrString(obj.ptr(), name);
  if (found != nullptr) {
    Py_DECREF(found);
    return true;
  }
  // Only AttributeError is swallowed; any other lookup failure is still pending and goes on to the
  // throw below.
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return false;
  }
  // nb::python_error takes over the pending Python exception and raises it in C++.
  throw nb::python_error();
}

// Engines are recognised only by these method names, so an object that has both counts as a
// detector, because resolve tests that first.
bool is_det_model(nb::handle obj) { return has_operation(obj, "detector"); }
bool is_ocr_model(nb::handle obj) { return has_operation(obj, "predict"); }

bool is_array(nb::handle obj) { return nb::isinstance(obj, mod.attr("np").attr("ndarray")); }
bool is_picture(nb::handle obj) { return nb::isinstance(obj, mod.attr("Image").attr("Image")); }
// Only str and its subclasses count, so a pathlib.Path or a bytes path in the second position is
// not taken as a path.
bool is_path_text(nb::handle obj) { return PyUnicode_Check(obj.ptr()); }

// (detector, recogniser, image, client); the image kind is tested only right
// after a detector, where the second position may hold either.
template <bool (*IsImage)(nb::handle)>
nb::tuple resolve(nb::handle a, nb::handle b, nb::handle c, nb::handle d) {
  // For example, (det, img, mmc, None) gives (det, None, img, mmc), and (det, rec, img, mmc) is
  // kept as it is. With a recogniser first, (rec, img, mmc, x) gives (None, rec, img, mmc) and the
  // fourth argument is dropped.
  nb::none none;
  if (nb::cast<bool>(mod.attr("_is_det_model")(a))) {
    // The image test only decides whether the second position is the image or a recogniser.
    if (IsImage(b)) return nb::make_tuple(a, none, b, c);
    return nb::make_tuple(a, b, c, d);
  }
  if (nb::cast<bool>(mod.attr("_is_ocr_model")(a))) return nb::make_tuple(none, a, b, c);
  raise(PyExc_TypeError, kNotAModelText);
}

// The resolved image in r[2] is ignored because the caller passes the converted image separately.
nb::object run(nb::handle resolved, nb::handle img) {
  nb::tuple r = nb::borrow<nb::tuple>(resolved);
  return mod.attr("_run_pipeline")(r[0], r[1], img, r[3]);
}

// An RGB picture as a new contiguous blue-green-red array. Real Pillow
// pictures are copied by C++; other objects go the array library's way.
nb::object picture_to_bgr(nb::handle pic) {
  nb::object np = mod.attr("np");
  // Any other object goes through np.asarray and a reversal of the last axis, so a pixel [10, 20,
  // 30] in RGB becomes [30, 20, 10]. The slicing expects three dimensions.
  if (is_picture(pic)) return picture::rgb_picture_to_bgr(np, pic);
  nb::object arr = np.attr("asarray")(pic);
  nb::object reversed = arr[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                           nb::slice(nb::none(), nb::none(), nb::none()),
                                           nb::slice(nb::none(), nb::none(), nb::int_(-1)))];
  // The reversed slice is a view with a negative stride; ascontiguousarray gives the run a fresh
  // contiguous buffer.
  return np.attr("ascontiguousarray")(reversed);
}

nb::object from_cv2(nb::handle a, nb::handle b, nb::handle c, nb::handle d) {
  // The array is passed on unchanged, with no copy or channel swap, because it is expected to be
  // in blue-green-red order already.
  nb::object resolved = mod.attr("_resolve_args_cv2")(a, b, c, d);
  return run(resolved, nb::borrow<nb::tuple>(resolved)[2]);
}

nb::object from_pil(nb::handle a, nb::handle b, nb::handle c, nb::handle d) {
  nb::object resolved = mod.attr("_resolve_args_pil")(a, b, c, d);
  // raster::rgb brings any mode to RGB before the channel order is reversed.
  nb::object pic = raster::rgb(mod.attr("Image"), nb::borrow<nb::tuple>(resolved)[2]);
  return run(resolved, picture_to_bgr(pic));
}

nb::object load_bgr(nb::handle path) {
  nb::object pic = raster::open(mod.attr("Image"), path);
  // closing closes the opened file picture when this scope ends, including when the conversion
  // throws.
  auto closer = closing(pic);
  return picture_to_bgr(raster::rgb(mod.attr("Image"), pic));
}

nb::object from_image_file(nb::handle a, nb::handle b, nb::handle c, nb::handle d) {
  nb::object resolved = mod.attr("_resolve_args_file")(a, b, c, d);
  nb::object img;
  // Arguments are resolved before the try, so the TypeError for a bad first argument reaches the
  // caller and is not turned into a load failure.
  try {
    img = load_bgr(nb::borrow<nb::tuple>(resolved)[2]);
  } catch (const raster::RefusedFormat& refused) {
    // The refused format's own message is kept, such as the unsupported-format text the docstring
    // describes.
    raise(PyExc_ValueError, refused.what());
  } catch (nb::python_error& e) {
    // Errors that is_ordinary_error rejects pass through unchanged.
    if (!is_ordinary_error(e)) throw;
    raise(PyExc_ValueError, kLoadFailedText);
  } catch (const std::exception&) {
    raise(PyExc_ValueError, kLoadFailedText);
  }
  // The run is outside the try, so errors from the engines reach the caller as they are.
  return run(resolved, img);
}

}  // namespace

// The helpers are registered as module functions because resolve and the entry points reach them
// through mod at call time.
void register_entry_points(nb::module_& m) {
  using namespace nb::literals;
  // .none() lets None reach has_operation, where it is answered false instead of being refused by
  // the binding.
  m.def("_is_det_model", &is_det_model, "obj"_a.none());
  m.def("_is_ocr_model", &is_ocr_model, "obj"_a.none());
  m.def("_resolve_args_cv2", &resolve<is_array>, "a"_a.none(), "b"_a.none(), "c"_a.none(),
        "d"_a.none());
  m.def("_resolve_args_pil", &resolve<is_picture>, "a"_a.none(), "b"_a.none(), "c"_a.none(),
        "d"_a.none());
  m.def("_resolve_args_file", &resolve<is_path_text>, "a"_a.none(), "b"_a.none(), "c"_a.none(),
        "d"_a.none());
  // With these None defaults and .none(), the short call forms leave the unused positions as None.
  const auto none = nb::none();
  const std::string detector = kDetector, recogniser = kRecogniser;
  // Engines are taken by what they offer, so an engine of the caller's own (any
  // object) is as welcome to a type checker as ours.
  const std::string engine = detector + " | " + recogniser + " | object";
  // The signature help() and the stubs show: the types meant, the parameter names as they are.
  auto signature = [&](const char* name, const std::string& image, const char* second,
                       const char* third) {
    // For the array entry point, the second parameter reads "anpr_r_or_img: <recogniser> |
    // numpy.ndarray | object | None = None".
    return std::string("def ") + name + "(anpr_d_or_ocr: " + engine + ", " + second + ": " +
           recogniser + " | " + image + " | object | None = None, " + third + ": " + image +
           " | object | None = None, mmc: object | None = None) -> dict[str, typing.Any]";
  };
  // These strings are static, so the c_str() pointers handed to m.def stay valid for the life of
  // the process.
  static const std::string from_cv2_doc =
      std::string(
          "Reads the number plates of an image array: a height x width x 3 uint8\n"
          "NumPy array in blue-green-red order, as OpenCV gives it.\n") +
      kCallForms + kResultAndErrors;
  static const std::string from_pil_doc =
      std::string(
          "Reads the number plates of a Pillow picture (any mode; it is converted\n"
          "to RGB first, a picture of more than 8 bits a channel spread over its\n"
          "range as the file entry point does).\n") +
      kCallForms + kResultAndErrors;
  static const std::string from_file_doc =
      std::string("Reads the number plates of an image file, given by its path (text).\n") +
      kCallForms + kResultAndErrors +
      "\n\nThe file is read by the raster readers alone (JPEG, PNG, BMP, GIF, TIFF,\n"
      "WebP, ...): none of them runs an outside program or opens a picture nested\n"
      "in the file. Raises ValueError \"Unsupported image format: EPS\" (the format's\n"
      "name) for a picture of a format left out, told by its header alone, and\n"
      "\"Failed to load image\" when the file cannot be opened or decoded otherwise.\n\n"
      "A picture of more than 8 bits a channel is spread over the 8-bit levels:\n"
      "16-bit samples (such as 16-bit greyscale PNG or TIFF) over 0..65535, 32-bit\n"
      "integers and floats over their own lowest..highest values.";
  // Each entry point keeps its own parameter names, which the signature text shows unchanged.
  static const std::string cv2_sig =
      signature("kestrova_anpr_from_cv2", "numpy.ndarray", "anpr_r_or_img", "img_or_mmc");
  static const std::string pil_sig =
      signature("kestrova_anpr_from_pil", "PIL.Image.Image", "anpr_r_or_img", "img_or_mmc");
  static const std::string file_sig =
      signature("kestrova_anpr_from_image_file", "str", "anpr_r_or_path", "path_or_mmc");
  m.def("kestrova_anpr_from_cv2", &from_cv2, nb::sig(cv2_sig.c_str()), "anpr_d_or_ocr"_a.none(),
        "anpr_r_or_img"_a.none() = none, "img_or_mmc"_a.none() = none, "mmc"_a.none() = none,
        from_cv2_doc.c_str());
  m.def("kestrova_anpr_from_pil", &from_pil, nb::sig(pil_sig.c_str()), "anpr_d_or_ocr"_a.none(),
        "anpr_r_or_img"_a.none() = none, "img_or_mmc"_a.none() = none, "mmc"_a.none() = none,
        from_pil_doc.c_str());
  m.def("kestrova_anpr_from_image_file", &from_image_file, nb::sig(file_sig.c_str()),
        "anpr_d_or_ocr"_a.none(), "anpr_r_or_path"_a.none() = none, "path_or_mmc"_a.none() = none,
        "mmc"_a.none() = none, from_file_doc.c_str());
}

}  // namespace kanpr::sdk
