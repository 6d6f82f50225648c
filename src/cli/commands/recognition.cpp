// Recognition of one image file for the console: fresh engines per image,
// the pipeline's file entry point, and plates with fractional confidences.
#include "cli.hpp"

namespace kanpr::cli {
using namespace nb::literals;

namespace {

// Shown as the error text when the caught error's own text is empty, so the user still gets a hint
// about the file and the options.
constexpr const char* kFallbackFailure =
    "Failed to process image. Check the image file and the model, region and backend options.";

// Reads one option from the parsed arguments. A missing attribute takes the read command's default
// through read_default, so a Namespace built by hand still works; a name read_default does not
// know gives None.
nb::object option(nb::handle args, const char* name) {
  return nb::getattr(args, name, read_default(name));
}

// The detector's score arrives as a percentage; a value of 1 or less is
// already a fraction and keeps its type.
nb::object detector_fraction(nb::handle value) {
  // Python true division, so a score of 87 becomes 0.87 as a float, while 0.9 or 1 is returned as
  // it came in.
  if (value > nb::int_(1)) return value / nb::int_(100);
  return nb::borrow(value);
}

// Gives an empty list when the answer is None, falsy or has no "results" key. Each entry is read
// through its get method, so a missing key yields a default instead of an error: an empty text, a
// confidence of 0 or an empty box.
nb::list to_console_plates(nb::handle answer) {
  nb::list plates;
  if (answer.is_none() || !truthy(answer) || !contains(answer, "results")) {
    return plates;
  }
  for (nb::handle entry : answer["results"]) {
    nb::object get = entry.attr("get");
    nb::dict plate;
    plate["ocr_text"] = get("ocr", "");
    // The recogniser's confidence is always a percentage, even at exactly 1.
    plate["ocr_conf"] = get("ocr_conf", 0) / nb::int_(100);
    plate["bbox"] = get("ltrb", nb::list());
    // For example an ltrb_conf of 95 becomes 0.95, while 1 stays 1.
    plate["bbox_conf"] = detector_fraction(get("ltrb_conf", 0));
    plates.append(plate);
  }
  return plates;
}

// Builds a new detector and OCR engine on every call, so each image pays the cost of loading its
// models.
nb::list process_image(nb::handle image_path, nb::handle args) {
  try {
    nb::object detector_model = option(args, "detector_model");
    nb::object ocr_model = option(args, "ocr_model");
    nb::object region = option(args, "region");
    nb::object backend = option(args, "backend");

    // Only the OCR engine takes the region, and it takes it in internal form; the detector is
    // built without one.
    nb::object internal_region = mod.attr("to_internal_region")(region);
    nb::object detector = mod.attr("kt_anpr_detector_v17")(detector_model, "backend"_a = backend);
    nb::object ocr = mod.attr("kt_anpr_ocr_v17")(ocr_model, internal_region, "backend"_a = backend);
    nb::object answer = mod.attr("kestrova_anpr_from_image_file")(detector, ocr, image_path);
    return to_console_plates(answer);
  } catch (nb::python_error& err) {
    // Errors that is_ordinary_error does not accept propagate unchanged. Every other Python error
    // is raised again as a ValueError that carries the cause's text.
    if (!is_ordinary_error(err)) throw;
    nb::object text = error_text(err);
    // An empty error text falls back on the fixed hint.
    if (!truthy(text)) text = nb::str(kFallbackFailure);
    raise(PyExc_ValueError, text);
  }
}

}  // namespace

constexpr const char* kProcessImageDoc =
    R"(Reads the plates of one image file with engines built for this call.

Args:
    image_path: the image file.
    args: the options detector_model, ocr_model, region (any spelling the
        region aliases know) and backend; a missing one takes the read
        command's default.

Returns:
    One dict per plate: "ocr_text", "ocr_conf" (0 to 1), "bbox" ([left, top,
    right, bottom] in pixels) and "bbox_conf" (the detector's score, 0 to 1).

Raises:
    ValueError: the image cannot be read or an engine cannot be built; the
        text is the cause's, or a hint about the file and options when the
        cause has none.)";

void register_recognition(nb::module_& m) {
  m.def("process_image", &process_image,
        nb::sig("def process_image(image_path: str, args: argparse.Namespace) -> "
                "list[dict[str, typing.Any]]"),
        "image_path"_a, "args"_a, kProcessImageDoc);
}

}  // namespace kanpr::cli
