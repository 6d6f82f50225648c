// GET "/": the dashboard page, or the sign-in hint to a caller who may not
// see it.
#include <nanobind/stl/string.h>

#include "kanpr/truth.hpp"
#include "routes.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kTemplate = "dashboard.html";
constexpr const char* kFallbackPage =
    "<h1>Kestrova ANPR Server</h1><p>Dashboard template not found. API available at <a "
    "href='/docs'>/docs</a></p>";

nb::object dashboard(nb::args args, nb::kwargs kwargs) {
  nb::object request = aio::argument(args, kwargs, 0, "request");
  if (!truthy(mod.attr("_is_authed")(request)))
    return aio::ready(mod.attr("HTMLResponse")(mod.attr("_SIGN_IN_HINT")));
  // Read at every request, so an edited page is served at once.
  nb::object here = mod.attr("Path")(mod.attr("__file__")).attr("parent");
  nb::object path = here.attr("joinpath")("server", "templates", kTemplate);
  if (!truthy(path.attr("exists")())) path = here.attr("joinpath")("templates", kTemplate);
  nb::object page = truthy(path.attr("exists")())
                        ? path.attr("read_text")(nb::arg("encoding") = "utf-8")
                        : nb::object(nb::str(kFallbackPage));
  return aio::ready(mod.attr("HTMLResponse")(page));
}

}  // namespace

void add_dashboard_route(nb::handle app) {
  add_route(app, {"GET", "/", "dashboard", nullptr, {request_param()}, nullptr, true}, &dashboard);
}

}  // namespace kanpr::server_app
