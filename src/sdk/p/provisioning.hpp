// Shared declarations of the model provisioning module.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "kanpr/py.hpp"
#include "kanpr/pyfmt.hpp"

namespace prov {
namespace nb = nanobind;

extern kanpr::ModuleRef g_mod;   // this module, for late-bound globals
extern nb::handle g_model_error;  // _V17ModelError (lives as long as the module)

[[noreturn]] inline void model_error(const std::string& text) { kanpr::raise(g_model_error, text); }

// Puts each value in place of its "{name}" in one pass over the text, so a
// value that itself reads like a placeholder is shown as it is.
std::string fill_in(std::string_view text,
                    std::initializer_list<std::pair<std::string_view, std::string>> values);

void register_store(nb::module_& m);
void register_download(nb::module_& m);
void register_getters(nb::module_& m);

}  // namespace prov
