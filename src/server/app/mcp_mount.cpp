// The tool protocol endpoint: the MCP server wrapped in the SDK's
// streamable-HTTP session manager at "/mcp", whose run context follows the
// server's start and stop.
#include <nanobind/stl/string.h>

#include "app.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kMcpModule = "kestrova_anpr.kestrova_anpr_server_mcp";
constexpr const char* kSessionManagerModule = "mcp.server.streamable_http_manager";
constexpr const char* kMountPath = "/mcp";
constexpr const char* kSkipped = "MCP mount skipped: {}";
constexpr const char* kMcpMounted = "MCP endpoint mounted at /mcp/";
constexpr const char* kBodyLimitOption = "max_request_body_size";

nb::object mcp_asgi(nb::object scope, nb::object receive, nb::object send) {
  return mod.attr("_mcp_session_mgr").attr("handle_request")(scope, receive, send);
}

void mount(nb::handle app) {
  nb::object create_server = import_name(kMcpModule, "create_mcp_server");
  nb::object available = import_name(kMcpModule, "MCP_AVAILABLE");
  if (!truthy(available)) return;
  nb::object manager_class = import_name(kSessionManagerModule, "StreamableHTTPSessionManager");
  nb::object server = create_server();
  if (server.is_none()) return;
  // SDKs that cap a request body would refuse a base64 image long before the
  // tool's own image size limit: room for such an image, with line breaks and
  // the message around it.
  nb::dict options;
  options["app"] = server;
  nb::object parameters = import("inspect").attr("signature")(manager_class).attr("parameters");
  if (contains(parameters, kBodyLimitOption)) options[kBodyLimitOption] = kImageJsonBodyLimit.bytes;
  bound_mcp_sessions(options, parameters);
  set_global("_mcp_session_mgr", manager_class(**options));
  // The session bookkeeping goes outermost: a request uses its session from
  // its arrival, while its body is still coming.
  nb::object handler = track_mcp_sessions(limit_body(
      guard_json(aio::asgi_app("_mcp_asgi", kModuleName, &mcp_asgi)), kImageJsonBodyLimit));
  // "/mcp" itself reaches the endpoint as well: clients configured without
  // the trailing slash must not be redirected (a redirect loses POST bodies
  // in many clients).
  app.attr("router").attr("add_route")(kMountPath, handler, nb::arg("include_in_schema") = false);
  app.attr("mount")(kMountPath, handler);
  mod.attr("add_log")(kMcpMounted, "info");
}

void mount_mcp(nb::handle app) {
  try {
    mount(app);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    mod.attr("add_log")(pyfmt::fill(kSkipped, nb::str(e.value())), "warning");
  }
}

nb::object mcp_startup(nb::args, nb::kwargs) {
  nb::object manager = mod.attr("_mcp_session_mgr");
  if (!truthy(manager)) return aio::ready(nb::none());
  set_global("_mcp_ctx", manager.attr("run")());
  return aio::then(mod.attr("_mcp_ctx").attr("__aenter__")(),
                   [](nb::object) { return aio::value(nb::none()); });
}

nb::object mcp_shutdown(nb::args, nb::kwargs) {
  nb::object ctx = mod.attr("_mcp_ctx");
  if (!truthy(ctx)) return aio::ready(nb::none());
  return aio::then(ctx.attr("__aexit__")(nb::none(), nb::none(), nb::none()),
                   [](nb::object) { return aio::value(nb::none()); });
}

nb::object async_function(const char* name, aio::Body body) {
  aio::EndpointSpec ep;
  ep.name = name;
  ep.module = kModuleName;
  return aio::endpoint(ep, std::move(body));
}

}  // namespace

void register_mcp_mount(nb::module_& m) {
  m.attr("_mcp_session_mgr") = nb::none();
  m.attr("_mcp_ctx") = nb::none();
  m.def("_mount_mcp", &mount_mcp, nb::arg("app"));
  m.attr("_mcp_startup") = async_function("_mcp_startup", &mcp_startup);
  m.attr("_mcp_shutdown") = async_function("_mcp_shutdown", &mcp_shutdown);
}

}  // namespace kanpr::server_app
