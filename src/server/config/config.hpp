// Shared declarations of the server configuration module.
#pragma once

#include <nanobind/nanobind.h>

#include "kanpr/py.hpp"

namespace kanpr::server_config {
namespace nb = nanobind;

// The module's own globals (`yaml`, `os`, `Path`, its functions), looked up on
// every use so that callers and tests can replace them.
extern ModuleRef mod;

// Writes `text` to `path` through a temporary file beside it that is created
// with mode 0600 and renamed into place, so readers never see a part-written
// file and the secret it may hold is never readable by others.
void write_private_file(nb::handle path, nb::handle text);

// Text of an exception instance, as str(exc).
nb::object exc_text(const nb::python_error& err);

void register_paths(nb::module_& m);
void register_config_tree(nb::module_& m);
void register_config_file(nb::module_& m);
void register_api_token(nb::module_& m);

}  // namespace kanpr::server_config
