// Recognition pipeline: entry points over arrays, pictures and files, the
// detect / crop / recognise run, and the make/model/colour merge.
#include "pipeline.hpp"

namespace kanpr::sdk {
ModuleRef mod;
}  // namespace kanpr::sdk

NB_MODULE(kestrova_anpr_sdk, m) {
  using namespace kanpr::sdk;
  mod.bind(m);
  m.attr("np") = kanpr::import("numpy");
  m.attr("Image") = kanpr::import("PIL.Image");
  m.attr("time") = kanpr::import("time");
  register_merge(m);
  register_run(m);
  register_entry_points(m);
}
