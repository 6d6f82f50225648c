// Recognition pipeline: entry points over arrays, pictures and files, the
// detect / crop / recognise run, and the make/model/colour merge.
#include "pipeline.hpp"

namespace kanpr::sdk {
ModuleRef mod;
}  // namespace kanpr::sdk

static constexpr const char* kModuleDoc =
    R"(Reading number plates: the library's three entry points.

kestrova_anpr_from_cv2 (an image array in blue-green-red order),
kestrova_anpr_from_pil (a Pillow picture) and
kestrova_anpr_from_image_file (a file path) detect the plates with a
detector, read them with a recogniser, optionally add vehicle make, model
and colour, and return every plate's text, confidence and box with the
time each step took.)";

NB_MODULE(kestrova_anpr_sdk, m) {
  m.doc() = kModuleDoc;
  using namespace kanpr::sdk;
  mod.bind(m);
  m.attr("np") = kanpr::import("numpy");
  m.attr("Image") = kanpr::import("PIL.Image");
  m.attr("time") = kanpr::import("time");
  register_merge(m);
  register_run(m);
  register_entry_points(m);
}
