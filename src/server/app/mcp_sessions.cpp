// The tool endpoint's sessions are bounded. Clients that initialise and
// never close would otherwise keep a transport and a server task each (some
// 57 kB) for as long as the server runs. A session with no request in flight
// for _MCP_SESSION_IDLE_TIMEOUT seconds is ended by the session manager
// itself (its client re-initialises on the 404 that its id then answers);
// and at _MCP_MAX_SESSIONS live sessions, a request that opens one first ends
// the session idle longest, so a new client is never turned away.
//
// The manager's session table and its discard path are library internals:
// this file is the only place that touches them.
#include <limits>

#include "app.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_app {
namespace {

// Clients of the mcp package hold a GET stream open, so their sessions never
// count as idle; two minutes spares a client without one its pauses between
// calls. A hundred live sessions hold some 6 MB.
constexpr int kIdleTimeoutSeconds = 120;
constexpr int kMaxSessions = 100;
constexpr const char* kIdleTimeoutName = "_MCP_SESSION_IDLE_TIMEOUT";
constexpr const char* kMaxSessionsName = "_MCP_MAX_SESSIONS";
constexpr const char* kIdleTimeoutOption = "session_idle_timeout";
constexpr const char* kSessionHeader = "mcp-session-id";

// When the session's idle time runs out, as the manager's transports keep
// it: infinite while a request (an open GET stream included) is in flight,
// otherwise the end of its last request plus the idle timeout, so the
// earliest is the session idle longest. Transports without that record (SDKs
// with no idle timeout) all count as busy: the oldest session goes first.
double idle_deadline(nb::handle transport) {
  nb::object scope = nb::getattr(transport, "idle_scope", nb::none());
  if (scope.is_none()) return std::numeric_limits<double>::infinity();
  return nb::cast<double>(scope.attr("deadline"));
}

// Ends one session the way the manager ends an expired one: it is forgotten
// at once (its id answers 404), then its transport is closed, which ends its
// server task.
nb::object end_session(nb::handle manager, nb::handle session_id, nb::handle transport) {
  if (nb::hasattr(manager, "_discard_session"))
    return manager.attr("_discard_session")(session_id, transport);
  manager.attr("_server_instances").attr("pop")(session_id, nb::none());
  if (truthy(transport.attr("is_terminated"))) return aio::ready(nb::none());
  return transport.attr("terminate")();
}

aio::Next make_room_step(nb::handle manager, nb::object) {
  nb::object sessions = manager.attr("_server_instances");
  size_t cap = nb::cast<size_t>(mod.attr(kMaxSessionsName));
  if (nb::len(sessions) == 0 || nb::len(sessions) < cap) return aio::value(nb::none());
  nb::object victim_id, victim;
  double earliest = 0;
  // Dict order is the order of creation: among equals the oldest goes.
  for (auto item : nb::borrow<nb::dict>(sessions)) {
    double deadline = idle_deadline(item.second);
    if (!victim.is_valid() || deadline < earliest) {
      earliest = deadline;
      victim_id = nb::borrow(item.first);
      victim = nb::borrow(item.second);
    }
  }
  return aio::wait_for(end_session(manager, victim_id, victim));
}

// A request without a session id is one the manager opens a session for.
bool opens_session(nb::handle scope) {
  if (!nb::str("http").equal(scope.attr("get")("type"))) return false;
  for (nb::handle header : scope.attr("get")("headers", nb::list())) {
    if (nb::bytes(kSessionHeader).equal(header[0])) return false;
  }
  return true;
}

aio::Next handle_request(nb::handle manager, nb::handle scope, nb::handle receive, nb::handle send,
                         nb::object) {
  return aio::wait_for(manager.attr("handle_request")(scope, receive, send));
}

}  // namespace

void bound_mcp_sessions(nb::dict& options, nb::handle parameters) {
  if (contains(parameters, kIdleTimeoutOption))
    options[kIdleTimeoutOption] = mod.attr(kIdleTimeoutName);
}

nb::object serve_mcp_request(nb::object manager, nb::object scope, nb::object receive,
                             nb::object send) {
  if (!opens_session(scope)) return manager.attr("handle_request")(scope, receive, send);
  nb::object room = aio::loop(aio::hold(&make_room_step, manager));
  return aio::then(room, aio::hold(&handle_request, manager, scope, receive, send));
}

void register_mcp_sessions(nb::module_& m) {
  m.attr(kIdleTimeoutName) = kIdleTimeoutSeconds;
  m.attr(kMaxSessionsName) = kMaxSessions;
}

}  // namespace kanpr::server_app
