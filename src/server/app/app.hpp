// Shared declarations of the server application module's parts.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "kanpr/py.hpp"

namespace kanpr::server_app {
namespace nb = nanobind;

inline constexpr const char* kModuleName = "kestrova_anpr.kestrova_anpr_server_app";
// Key of the guard's verdict in the request scope's "state" map.
inline constexpr const char* kAuthedKey = "kt_anpr_authed";

// The module itself: its globals (state, _sse_subscribers, the bound library
// names and functions) are looked up on every use, as tests replace them.
extern ModuleRef mod;

// Module load, in the documented order.
void register_imports(nb::module_& m);  // standard, library, configuration and database names
void register_checks(nb::module_& m);   // request-check constants and functions
void register_guard(nb::module_& m);    // _AccessGuard
void register_pages(nb::module_& m);    // _LOGIN_PAGE, _SIGN_IN_HINT
void register_schema(nb::module_& m);   // API schema records
void register_state(nb::module_& m);    // ServerState, state and the first globals
void register_log(nb::module_& m);      // add_log
void register_pretty(nb::module_& m);   // PrettyJSONMiddleware
void register_sign_in(nb::module_& m);  // sign-in routes
void register_answers(nb::module_& m);    // _build_response, _error_response
void register_url_guard(nb::module_& m);  // the image-address guard and download
void register_enrichment(nb::module_& m); // history record enrichment
void register_detection_routes(nb::module_& m);  // recognition and records routes

// Takes `name` from the module `module`, failing as `from module import name` would.
nb::object take(const char* module, const char* name);

// The contents of a bytes object (TypeError for anything else).
std::string bytes_of(nb::handle b);

// Text of a "text or none" argument: the empty text for none or an empty value.
nb::object text_or_empty(nb::handle value);

// Constant-time equality of the UTF-8 bytes of two texts (none counts as empty).
bool same(nb::handle a, nb::handle b);
std::string session_value(const std::string& token);

// Adds GET /login and POST /api/login to a FastAPI application.
void add_sign_in_routes(nb::handle app);

}  // namespace kanpr::server_app
