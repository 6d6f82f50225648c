// Shared declarations of the server state, the server log and the health
// monitor.
#pragma once

#include "../app.hpp"

namespace kanpr::server_app {

// Module load, each at its place in the documented order.
void register_state(nb::module_& m);   // ServerState, state and the first globals
void register_log(nb::module_& m);     // add_log
void register_health(nb::module_& m);  // HealthMonitor

}  // namespace kanpr::server_app
