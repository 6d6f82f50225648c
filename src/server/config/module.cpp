// Server configuration: folders, the YAML configuration with defaults and
// environment overrides, and the local API token.
#include <nanobind/nanobind.h>

#include "config.hpp"

namespace kanpr::server_config {
ModuleRef mod;
}  // namespace kanpr::server_config

NB_MODULE(kestrova_anpr_server_config, m) {
  kanpr::server_config::mod.bind(m);
  // Bound at load like a Python module's imports; a missing YAML library fails the import.
  m.attr("os") = kanpr::import("os");
  m.attr("secrets") = kanpr::import("secrets");
  m.attr("tempfile") = kanpr::import("tempfile");
  m.attr("yaml") = kanpr::import("yaml");
  m.attr("Path") = kanpr::import("pathlib").attr("Path");
  kanpr::server_config::register_paths(m);
  kanpr::server_config::register_config_tree(m);
  kanpr::server_config::register_config_file(m);
  kanpr::server_config::register_api_token(m);
}
