// Home and server folders; resolving them never creates anything.
#include "config.hpp"
#include "kanpr/home.hpp"

namespace kanpr::server_config {
namespace {

nb::object get_anpr_home() { return mod.attr("Path")(anpr_home()); }

nb::object get_config_dir() { return mod.attr("get_anpr_home")().attr("joinpath")("server"); }

}  // namespace

void register_paths(nb::module_& m) {
  m.def("get_anpr_home", &get_anpr_home);
  m.def("get_config_dir", &get_config_dir);
}

}  // namespace kanpr::server_config
