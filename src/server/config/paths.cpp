// Home and server folders; resolving them never creates anything.
#include "config.hpp"

namespace kanpr::server_config {
namespace {

nb::object get_anpr_home() {
  nb::object home = mod.attr("os").attr("environ").attr("get")("KESTROVA_ANPR_HOME", "");
  nb::object path_cls = mod.attr("Path");
  // Used exactly as given: no tilde expansion, trimming or absolutising.
  if (nb::len(home) > 0) return path_cls(home);
  return path_cls.attr("home")().attr("joinpath")(".kestrova", "anpr");
}

nb::object get_config_dir() { return mod.attr("get_anpr_home")().attr("joinpath")("server"); }

}  // namespace

void register_paths(nb::module_& m) {
  m.def("get_anpr_home", &get_anpr_home);
  m.def("get_config_dir", &get_config_dir);
}

}  // namespace kanpr::server_config
