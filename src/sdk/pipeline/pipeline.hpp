// The recognition pipeline module: entry points, the run and the
// make/model/colour merge, each in its own file.
#pragma once

#include <nanobind/nanobind.h>

#include "kanpr/py.hpp"

namespace kanpr::sdk {
namespace nb = nanobind;

// The module's globals (np, Image, time, its own functions and constants) are
// looked up on every use, as a Python module's globals are, so callers and
// tests may replace them.
extern ModuleRef mod;

void register_entry_points(nb::module_& m);
void register_run(nb::module_& m);
void register_merge(nb::module_& m);

}  // namespace kanpr::sdk
