// Shared declarations of the tool protocol server module.
#pragma once

#include <nanobind/nanobind.h>

#include "kanpr/py.hpp"

namespace kanpr::server_mcp {
namespace nb = nanobind;

inline constexpr const char* kModuleName = "kestrova_anpr.kestrova_anpr_server_mcp";
inline constexpr const char* kServerModule = "kestrova_anpr.kestrova_anpr_server_app";

extern ModuleRef mod;

void register_tools(nb::module_& m);     // create_mcp_server and its two handlers
void register_dispatch(nb::module_& m);  // _dispatch_tool, _format_detection

}  // namespace kanpr::server_mcp
