// The tool server: its catalogue of five tools and the two protocol
// handlers (listing and calling), each answer one JSON text item.
#include <nanobind/stl/string.h>

#include "kanpr/aio.hpp"
#include "kanpr/model_names.hpp"
#include "mcp.hpp"

namespace kanpr::server_mcp {
namespace {

constexpr const char* kServerName = "kestrova-anpr";
constexpr const char* kRegionHint = "Region hint: euplus, na, korea, china, japan, univ";
constexpr const char* kListLine = "MCP: Tool list requested";
constexpr const char* kCallLine = "MCP: Tool call: ";
constexpr const char* kErrorLine = "MCP tool error: ";
constexpr const char* kStreamLogger = "mcp.server.streamable_http";
constexpr const char* kClosedStreamErrors[] = {"ClosedResourceError", "BrokenResourceError"};

struct Arg {
  const char* name;
  const char* type;
  const char* description;
  const char* default_text;  // a text default
  int default_number;        // a number default when default_text is null and has_number
  bool has_number;
  bool required;
};

struct ToolSpec {
  const char* name;
  const char* description;
  std::vector<Arg> args;
};

const std::vector<ToolSpec>& catalogue() {
  static const std::vector<ToolSpec> tools = {
      {"detect_plate",
       "Detect license plates in an image. Provide the image as a base64-encoded string. Returns "
       "plate text, confidence, and bounding box for each detection.",
       {{"image_base64", "string", "Base64-encoded image data (JPEG or PNG)", nullptr, 0, false,
         true},
        {"region", "string", kRegionHint, models::kUniversalRegion, 0, false, false}}},
      {"detect_plate_url",
       "Detect license plates from an image URL. The server will download the image and run "
       "detection.",
       {{"image_url", "string", "URL of the image to process", nullptr, 0, false, true},
        {"region", "string", kRegionHint, models::kUniversalRegion, 0, false, false}}},
      {"list_regions", "List all supported regions and country aliases for ANPR recognition.", {}},
      {"server_status",
       "Get the current ANPR server status including model info, uptime, and health.",
       {}},
      {"get_history",
       "Get recent ANPR detection history.",
       {{"limit", "integer", "Maximum number of results (default 20)", nullptr, 20, true, false}}},
  };
  return tools;
}

nb::object input_schema(const ToolSpec& tool) {
  nb::dict schema, properties;
  nb::list required;
  for (const Arg& a : tool.args) {
    nb::dict prop;
    prop["type"] = a.type;
    prop["description"] = a.description;
    if (a.default_text) prop["default"] = a.default_text;
    if (a.has_number) prop["default"] = a.default_number;
    properties[a.name] = prop;
    if (a.required) required.append(a.name);
  }
  schema["type"] = "object";
  schema["properties"] = properties;
  if (nb::len(required)) schema["required"] = required;
  return schema;
}

nb::object build_tools() {
  nb::list tools;
  for (const ToolSpec& t : catalogue())
    tools.append(mod.attr("Tool")(nb::arg("name") = t.name, nb::arg("description") = t.description,
                                  nb::arg("inputSchema") = input_schema(t)));
  return tools;
}

// The protocol library logs a client that closed its event stream (the end
// of every session) as an error with a traceback; such a record is dropped.
bool keep_record(nb::handle record) {
  nb::object info = record.attr("exc_info");
  if (!nb::isinstance<nb::tuple>(info) || nb::len(info) < 2) return true;
  nb::object anyio = import("anyio");
  for (const char* closed : kClosedStreamErrors) {
    int is = PyObject_IsInstance(nb::object(info[1]).ptr(), anyio.attr(closed).ptr());
    if (is < 0) throw nb::python_error();
    if (is == 1) return false;
  }
  return true;
}

void quiet_closed_streams() {
  // Made once and kept (never freed), so adding it again changes nothing.
  static nb::handle filter = nb::cpp_function(&keep_record, nb::arg("record")).release();
  import("logging").attr("getLogger")(kStreamLogger).attr("addFilter")(filter);
}

nb::object text_item(nb::object text) {
  nb::list items;
  items.append(mod.attr("TextContent")(nb::arg("type") = "text", nb::arg("text") = text));
  return items;
}

nb::object call_tool(nb::object name, nb::object arguments) {
  nb::object logger = mod.attr("_logger");
  logger.attr("info")(nb::str(kCallLine) + nb::str(name));
  nb::object json = import("json");
  nb::object work = aio::then(aio::ready(nb::none()), [name, arguments](nb::object) {
    return aio::wait_for(mod.attr("_dispatch_tool")(name, arguments));
  });
  work = aio::then(std::move(work), [json](nb::object result) {
    return aio::value(
        text_item(json.attr("dumps")(result, nb::arg("ensure_ascii") = true,
                                     nb::arg("default") = import("builtins").attr("str"))));
  });
  return aio::on_error(std::move(work), PyExc_Exception, [json, logger](nb::python_error& err) {
    nb::object text = nb::str(err.value());
    // A refused call is an answer, not a fault of the server: one line, no traceback.
    logger.attr("error")(nb::str(kErrorLine) + text);
    nb::dict answer;
    answer["error"] = text;
    // Marked as failed, so an agent does not take the error object for a result.
    return aio::value(mod.attr("CallToolResult")(
        nb::arg("content") = text_item(json.attr("dumps")(answer)), nb::arg("isError") = true));
  });
}

nb::object create_mcp_server() {
  if (!nb::cast<bool>(mod.attr("MCP_AVAILABLE"))) return nb::none();
  // The protocol library names its own version unless given the server's.
  nb::object server = mod.attr("MCPServer")(
      kServerName, nb::arg("version") = import("kestrova_anpr._version").attr("__version__"));
  quiet_closed_streams();
  nb::object tools = build_tools();

  aio::EndpointSpec list;
  list.name = "list_tools_handler";
  list.module = kModuleName;
  nb::object list_handler = aio::endpoint(list, [tools](nb::args, nb::kwargs) {
    mod.attr("_logger").attr("debug")(kListLine);
    return aio::ready(tools);
  });

  aio::EndpointSpec call;
  call.name = "call_tool_handler";
  call.module = kModuleName;
  call.params.resize(2);
  call.params[0].name = "name";
  call.params[1].name = "arguments";
  nb::object call_handler = aio::endpoint(call, [](nb::args args, nb::kwargs kw) {
    return call_tool(aio::argument(args, kw, 0, "name"), aio::argument(args, kw, 1, "arguments"));
  });

  server.attr("list_tools")()(list_handler);
  // Arguments reach the dispatcher as sent, so every failure is answered in
  // the one error form (the switch needs mcp 1.10 or later).
  server.attr("call_tool")(nb::arg("validate_input") = false)(call_handler);
  return server;
}

}  // namespace

constexpr const char* kCreateMcpServerDoc =
    R"(Builds the Model Context Protocol server of the REST server's tools.

The tools are "detect_plate" (a base64 image), "detect_plate_url" (an image
address), "list_regions", "server_status" and "get_history". They run on the
web server's event loop against the server module's state and per-image
processing, looked up at every call; each answers one JSON text item, and a
failing tool answers {"error": text} instead of raising.

Returns:
    A new low-level MCP server named "kestrova-anpr" with the tool-list and
    tool-call handlers registered, ready for a session manager; None when the
    MCP library is not installed (MCP_AVAILABLE is false).)";

void register_tools(nb::module_& m) {
  m.def("create_mcp_server", &create_mcp_server,
        nb::sig("def create_mcp_server() -> mcp.server.lowlevel.Server | None"),
        kCreateMcpServerDoc);
}

}  // namespace kanpr::server_mcp
