// Server configuration: folders, the YAML configuration with defaults and
// environment overrides, and the local API token.
#include <nanobind/nanobind.h>

#include "config.hpp"

namespace kanpr::server_config {
ModuleRef mod;
constexpr const char* kModuleDoc =
    R"(Server configuration: folders, settings and the local API token.

The home folder (get_anpr_home) holds the server folder (get_config_dir)
with "server_config.yaml". load_config merges that file into the built-in
defaults and applies the ANPR_* environment overrides; save_config and
save_default_config write it. ensure_api_token makes the token that guards a
server not bound to loopback; local_api_token is what clients here send.)";

}  // namespace kanpr::server_config

NB_MODULE(kestrova_anpr_server_config, m) {
  kanpr::server_config::mod.bind(m);
  m.doc() = kanpr::server_config::kModuleDoc;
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
