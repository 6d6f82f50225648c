// Shared declarations of the model provisioning module.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "kanpr/py.hpp"
#include "kanpr/pyfmt.hpp"

namespace kanpr::p {
namespace nb = nanobind;

extern ModuleRef mod;             // this module, for late-bound globals
extern nb::handle g_model_error;  // _V17ModelError (lives as long as the module)

[[noreturn]] inline void model_error(const std::string& text) { kanpr::raise(g_model_error, text); }

void register_store(nb::module_& m);
void register_download(nb::module_& m);
void register_getters(nb::module_& m);

}  // namespace kanpr::p
