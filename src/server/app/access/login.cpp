// The sign-in routes: GET /login serves the sign-in page, to which a browser
// posts the API token taken from the sign-in link's fragment (POST
// /api/login) and receives the session cookie.
#include <nanobind/stl/string.h>

#include "access.hpp"
#include "kanpr/aio.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kSignInFailed = "Sign-in failed";
constexpr int kSessionMaxAge = 2592000;  // 30 days

nb::object login_page(nb::args, nb::kwargs) {
  return aio::ready(mod.attr("HTMLResponse")(mod.attr("_LOGIN_PAGE")));
}

[[noreturn]] void refuse() { http_error(401, kSignInFailed); }

nb::object judge(nb::handle request, nb::object body) {
  nb::object token = nb::str(body.attr("get")("token", ""));
  nb::object server_token = text_or_empty(mod.attr("state").attr("api_token"));
  if (!nb::str("1").equal(request.attr("headers").attr("get")("x-kt-anpr"))) refuse();
  // Two empty tokens compare equal: an empty one never signs anybody in.
  if (nb::len(token) == 0 || nb::len(server_token) == 0 ||
      !nb::cast<bool>(mod.attr("_same")(token, server_token)))
    refuse();
  nb::dict content;
  content["success"] = true;
  nb::object response = mod.attr("JSONResponse")(content);
  response.attr("set_cookie")(mod.attr("_SESSION_COOKIE"), mod.attr("_session_value")(server_token),
                              nb::arg("max_age") = kSessionMaxAge, nb::arg("httponly") = true,
                              nb::arg("samesite") = "strict", nb::arg("path") = "/");
  return response;
}

aio::Next judged(nb::handle request, nb::object body) {
  return aio::value(judge(request, std::move(body)));
}

// A body that cannot be read as an object counts as one without a token.
nb::object login(nb::args args, nb::kwargs kwargs) {
  nb::object request = aio::argument(args, kwargs, 0, "request");
  return aio::then(json_object_or_empty(request), aio::hold(&judged, request));
}

}  // namespace

void add_sign_in_routes(nb::handle app) {
  RouteSpec page{"GET", "/login", "login_page"};
  page.html = page.hidden = true;
  add_route(app, page, &login_page);
  RouteSpec route{"POST", "/api/login", "login", nullptr, {request_param()}};
  route.hidden = true;
  route.body_limit = &kJsonBodyLimit;
  route.any_body = true;  // an unreadable body is no token: refused as such
  add_route(app, route, &login);
}

void register_sign_in(nb::module_& m) {
  m.def("_add_sign_in_routes", [](nb::handle app) { add_sign_in_routes(app); }, nb::arg("app"));
}

}  // namespace kanpr::server_app
