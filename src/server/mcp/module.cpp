// kestrova_anpr_server_mcp: the server's recognition, history and status as
// Model Context Protocol tools. The protocol library is optional: without it
// the module loads and reports itself unavailable.
#include <nanobind/nanobind.h>

#include "mcp.hpp"

namespace kanpr::server_mcp {

ModuleRef mod;

constexpr const char* kModuleDoc =
    R"(The REST server's plate recognition, history and status as MCP tools.

create_mcp_server builds the Model Context Protocol server that the REST
application mounts at "/mcp". MCP_AVAILABLE tells whether the MCP library
could be imported; without it the module still loads and builds no server.)";

}  // namespace kanpr::server_mcp

NB_MODULE(kestrova_anpr_server_mcp, m) {
  using namespace kanpr::server_mcp;
  mod.bind(m);
  m.doc() = kModuleDoc;
  nb::set_leak_warnings(false);
  m.attr("_logger") = kanpr::import("logging").attr("getLogger")(kModuleName);
  bool available = true;
  try {
    nb::object types = kanpr::import("mcp.types");
    m.attr("Tool") = types.attr("Tool");
    m.attr("TextContent") = types.attr("TextContent");
    m.attr("CallToolResult") = types.attr("CallToolResult");
    m.attr("MCPServer") = kanpr::import("mcp.server.lowlevel").attr("Server");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    available = false;
  }
  m.attr("MCP_AVAILABLE") = available;
  register_tools(m);
  register_dispatch(m);
}
