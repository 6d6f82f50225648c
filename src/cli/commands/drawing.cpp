// Drawing of recognised plates: a green frame per plate and a black label on
// a green band beside its top edge.
#include "cli.hpp"

namespace kanpr::cli {
using namespace nb::literals;

namespace {

// Pixel sizes: the label font size, the frame line width, the gap between the box top and the
// label's lower line, and the band's padding above and below the text.
constexpr int kFontSize = 16;
constexpr int kFrameWidth = 2;
constexpr int kLabelGap = 10;
constexpr int kBandMargin = 5;

// `system` is compared with platform.system(). `files` are tried in order, and the first that
// loads wins.
struct FontCandidates {
  const char* system;  // nullptr: any other system
  const char* files[2];
};

constexpr FontCandidates kFonts[] = {
    {"Windows", {"C:/Windows/Fonts/arial.ttf", "C:/Windows/Fonts/consola.ttf"}},
    {"Darwin", {"/System/Library/Fonts/Helvetica.ttc", "/System/Library/Fonts/SFNSMono.ttf"}},
    {nullptr,
     {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
      "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"}},
};

// The entry whose system name equals platform.system() is chosen. Otherwise the third entry, the
// one with a null system, is kept, so it must stay last in kFonts. Each file is tried in turn, and
// only OSError moves on to the next. When no file loads, ImageFont.load_default() is returned.
nb::object get_cli_font(nb::handle font_size) {
  std::string system = nb::cast<std::string>(mod.attr("platform").attr("system")());
  const FontCandidates* fonts = &kFonts[2];
  for (const FontCandidates& entry : kFonts) {
    if (entry.system && system == entry.system) fonts = &entry;
  }
  nb::object image_font = mod.attr("ImageFont");
  for (const char* file : fonts->files) {
    try {
      return image_font.attr("truetype")(file, font_size);
    } catch (nb::python_error& err) {
      // A missing or unreadable file is passed over; anything else is a fault.
      if (!err.matches(PyExc_OSError)) throw;
    }
  }
  return image_font.attr("load_default")();
}

nb::object green() { return nb::make_tuple(0, 255, 0); }

// Box corners go through Python int(), so float coordinates are truncated. textbbox at the origin
// measures the label's width and height. Example: y1=50, h=14 gives 40>14, so line=40, the band
// runs from y 21 to 45 and the text top is at 26. With y1=20, 10>14 fails, so line=20+14+10=44 and
// the text top is at 30, inside the box.
void draw_plate(nb::handle draw, nb::handle font, nb::handle result) {
  nb::object to_int = import("builtins").attr("int");
  nb::object box = result["bbox"];
  nb::object x1 = to_int(box[0]), y1 = to_int(box[1]);
  nb::object x2 = to_int(box[2]), y2 = to_int(box[3]);
  draw.attr("rectangle")(nb::make_tuple(x1, y1, x2, y2), "outline"_a = green(),
                         "width"_a = kFrameWidth);

  nb::object label = plate_label(result);

  nb::object bbox = draw.attr("textbbox")(nb::make_tuple(0, 0), label, "font"_a = font);
  nb::object w = bbox[2] - bbox[0];
  nb::object h = bbox[3] - bbox[1];
  nb::object gap = nb::int_(kLabelGap), margin = nb::int_(kBandMargin);
  // Above the box when there is room, else just inside its top edge.
  nb::object line = (y1 - gap > h) ? y1 - gap : y1 + h + gap;
  draw.attr("rectangle")(nb::make_tuple(x1, line - h - margin, x1 + w, line + margin),
                         "fill"_a = green());
  draw.attr("text")(nb::make_tuple(x1, line - h), label, "fill"_a = nb::make_tuple(0, 0, 0),
                    "font"_a = font);
}

// The input is copied before its channels are reversed, so the caller's array is never touched.
// Pillow gets red-green-blue, and the result is reversed back to blue-green-red. The final copy()
// turns the reversed-stride view into an array of its own. The font is fetched through the
// module's _get_cli_font, so a replacement there takes effect.
nb::object draw_results(nb::handle image, nb::handle results) {
  nb::object rgb = channels_reversed(image.attr("copy")());
  nb::object picture = mod.attr("Image").attr("fromarray")(rgb);
  nb::object draw = mod.attr("ImageDraw").attr("Draw")(picture);
  nb::object font = mod.attr("_get_cli_font")(kFontSize);
  for (nb::handle result : results) draw_plate(draw, font, result);
  return channels_reversed(mod.attr("np").attr("array")(picture)).attr("copy")();
}

}  // namespace

constexpr const char* kDrawResultsDoc = R"doc(Draws the plates into a copy of an image.

Each plate gets a green frame and, above it (or just inside its top edge
when there is no room), its label "TEXT (0.97)" in black on a green band.

Args:
    image: a height x width x 3 uint8 array in blue-green-red order; it is
        not changed.
    results: plates as process_image gives them: "bbox" and, for the label,
        "ocr_text" and "ocr_conf".

Returns:
    The annotated copy, a new array of the same shape and order.)doc";

void register_drawing(nb::module_& m) {
  m.def("draw_results", &draw_results,
        nb::sig("def draw_results(image: numpy.ndarray, results: list[dict[str, typing.Any]]) -> "
                "numpy.ndarray"),
        "image"_a, "results"_a, kDrawResultsDoc);
  // Registered with kFontSize as the default, so a replacement can be called with no argument.
  m.def("_get_cli_font", &get_cli_font, "font_size"_a = kFontSize);
}

}  // namespace kanpr::cli
