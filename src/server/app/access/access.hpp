// Shared declarations of the access checks, the access guard and the
// sign-in.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "../app.hpp"

namespace kanpr::server_app {

// Key of the guard's verdict in the request scope's "state" map.
inline constexpr const char* kAuthedKey = "kt_anpr_authed";

// Module load, each at its place in the documented order.
void register_checks(nb::module_& m);         // request-check constants and functions
void register_guard(nb::module_& m);          // _AccessGuard
void register_sign_in_pages(nb::module_& m);  // _LOGIN_PAGE, _SIGN_IN_HINT
void register_sign_in(nb::module_& m);        // sign-in routes

// Constant-time equality of the UTF-8 bytes of two texts (none counts as empty).
bool same(nb::handle a, nb::handle b);
std::string session_value(const std::string& token);

// Adds GET /login and POST /api/login to a FastAPI application.
void add_sign_in_routes(nb::handle app);

}  // namespace kanpr::server_app
