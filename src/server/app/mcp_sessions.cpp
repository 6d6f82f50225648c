// The tool endpoint's sessions are bounded. Clients that initialise and
// never close would otherwise keep a transport and a server task each (some
// 57 kB) for as long as the server runs. A session with no request in flight
// for _MCP_SESSION_IDLE_TIMEOUT seconds is ended by the session manager
// itself (its client re-initialises on the 404 that its id then answers).
//
// At _MCP_MAX_SESSIONS live sessions, a session the manager has just opened
// (it accepted an `initialize`; nothing else opens one) makes room by ending
// the session whose last request ended longest ago. A request here is any but
// a GET, counted from its arrival to its answer's end: every client of the
// mcp package holds a GET event stream open, so an open stream says nothing
// about use. A session with a request in flight is never ended for room; when
// every other one has one, the new session is ended before its client learns
// its id, and the `initialize` answers 503.
//
// The manager's session table and its discard path are library internals:
// this file is the only place that touches them.
#include <chrono>

#include "app.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_app {
namespace {

// Clients of the mcp package hold a GET stream open, so the manager never
// counts their sessions as idle; two minutes spares a client without one its
// pauses between calls. A hundred live sessions hold some 6 MB.
constexpr int kIdleTimeoutSeconds = 120;
constexpr int kMaxSessions = 100;
constexpr const char* kIdleTimeoutName = "_MCP_SESSION_IDLE_TIMEOUT";
constexpr const char* kMaxSessionsName = "_MCP_MAX_SESSIONS";
constexpr const char* kIdleTimeoutOption = "session_idle_timeout";
constexpr const char* kSessionHeader = "mcp-session-id";
// The use of each live session, by its transport: entries go with the transport.
constexpr const char* kSessionUseName = "_mcp_session_use";

// The answer to an `initialize` when every session has a request in flight:
// a JSON-RPC error as the manager's own refusals are written. Requests end
// within seconds, so the client is asked to come back soon.
constexpr const char* kAllSessionsBusy =
    "Too many tool sessions in use (limit {}): try again shortly";
constexpr int kAllSessionsBusyStatus = 503;
constexpr const char* kRetryAfterSeconds = "1";
constexpr const char* kErrorId = "server-error";

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// How one session is used: its requests (GET streams aside) in flight, and
// when the last of them ended.
struct SessionUse {
  long in_flight = 0;
  double last_end = 0;
  void refs(gc::Refs&) {}
};

// A request that opens a session (one without a session id), as its answer goes.
struct Opening {
  bool answered = false;  // its answer has begun (or been held back)
  bool refused = false;   // no room: the manager's answer is held back, a 503 goes instead
  bool dropped = false;   // the refused session has been ended
  nb::object use;         // the new session's SessionUse
  nb::object session_id, transport;
  void refs(gc::Refs& r) {
    r(use);
    r(session_id);
    r(transport);
  }
};

nb::object make_use(long in_flight) {
  nb::object use = aio::make_state<SessionUse>("McpSessionUse");
  aio::state<SessionUse>(use).in_flight = in_flight;
  return use;
}

void request_ended(nb::handle use) {
  SessionUse& u = aio::state<SessionUse>(use);
  --u.in_flight;
  u.last_end = now();
}

nb::object header(nb::handle headers, const char* name) {
  for (nb::handle pair : headers) {
    if (nb::bytes(name).equal(pair[0])) return pair[1].attr("decode")("latin-1");
  }
  return nb::none();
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

// One step of making room: ends the session whose last request ended longest
// ago while more than the cap are live. True once there is room, false when
// every other session has a request in flight.
aio::Next make_room_step(nb::handle manager, nb::object) {
  nb::object sessions = manager.attr("_server_instances");
  size_t cap = nb::cast<size_t>(mod.attr(kMaxSessionsName));
  if (nb::len(sessions) <= cap) return aio::value(nb::bool_(true));
  nb::object uses = mod.attr(kSessionUseName);
  nb::object victim_id, victim;
  double earliest = 0;
  // Dict order is the order of creation: among equals the oldest goes.
  for (auto item : nb::borrow<nb::dict>(sessions)) {
    nb::object use = uses.attr("get")(item.second);
    if (use.is_none()) continue;  // still being opened: its request is in flight
    const SessionUse& u = aio::state<SessionUse>(use);
    if (u.in_flight > 0) continue;
    if (!victim.is_valid() || u.last_end < earliest) {
      earliest = u.last_end;
      victim_id = nb::borrow(item.first);
      victim = nb::borrow(item.second);
    }
  }
  if (!victim.is_valid()) return aio::value(nb::bool_(false));
  return aio::wait_for(end_session(manager, victim_id, victim));
}

nb::object all_sessions_busy() {
  nb::object types = import("mcp.types");
  nb::object message = pyfmt::fill(kAllSessionsBusy, mod.attr(kMaxSessionsName));
  nb::object error = types.attr("JSONRPCError")(
      nb::arg("jsonrpc") = "2.0", nb::arg("id") = kErrorId,
      nb::arg("error") = types.attr("ErrorData")(nb::arg("code") = types.attr("INTERNAL_ERROR"),
                                                 nb::arg("message") = message));
  nb::dict headers;
  headers["Retry-After"] = kRetryAfterSeconds;
  return import("starlette.responses")
      .attr("Response")(
          error.attr("model_dump_json")(nb::arg("by_alias") = true, nb::arg("exclude_none") = true),
          nb::arg("status_code") = kAllSessionsBusyStatus, nb::arg("headers") = headers,
          nb::arg("media_type") = "application/json");
}

// Once room is made the opening answer goes on; without room it is held
// back, and the session is refused.
aio::Next after_room(nb::handle opening, nb::handle send, nb::handle start, nb::object room) {
  if (truthy(room)) return aio::wait_for(send(start));
  aio::state<Opening>(opening).refused = true;
  return aio::value(nb::none());
}

// A refused session answers its `initialize` to no one; once that answer is
// complete (its server is done with it) the session is ended, as a client's
// DELETE would end it, and the client gets the 503.
nb::object refused_answer(nb::handle manager, nb::handle opening, nb::handle scope,
                          nb::handle receive, nb::handle send, nb::handle message) {
  Opening& o = aio::state<Opening>(opening);
  bool last = nb::str("http.response.body").equal(message.attr("get")("type")) &&
              !truthy(message.attr("get")("more_body", false));
  if (!last || o.dropped) return aio::ready(nb::none());
  o.dropped = true;
  return aio::then(
      end_session(manager, o.session_id, o.transport),
      aio::hold([](nb::handle scope, nb::handle receive, nb::handle send,
                   nb::object) { return aio::wait_for(all_sessions_busy()(scope, receive, send)); },
                scope, receive, send));
}

// The send of a request that opens a session. The manager keeps the session
// it admitted for such a request only when its answer begins with a success
// status: that is the moment the session really opens, and it makes room then.
nb::object opening_send(nb::handle manager, nb::handle opening, nb::handle scope,
                        nb::handle receive, nb::handle send, nb::args args, nb::kwargs kwargs) {
  nb::object message = aio::argument(args, kwargs, 0, "message");
  Opening& o = aio::state<Opening>(opening);
  if (o.refused) return refused_answer(manager, opening, scope, receive, send, message);
  if (o.answered || !nb::str("http.response.start").equal(message.attr("get")("type")))
    return send(message);
  o.answered = true;
  if (nb::cast<int>(message["status"]) >= 400) return send(message);
  o.session_id = header(message.attr("get")("headers", nb::list()), kSessionHeader);
  o.transport = manager.attr("_server_instances").attr("get")(o.session_id);
  if (o.transport.is_none()) return send(message);
  o.use = make_use(1);  // the opening request itself, until its answer ends
  mod.attr(kSessionUseName)[o.transport] = o.use;
  nb::object room = aio::loop(aio::hold(&make_room_step, manager));
  return aio::then(room, aio::hold(&after_room, opening, send, message));
}

void opening_ended(nb::handle manager, nb::handle opening) {
  Opening& o = aio::state<Opening>(opening);
  if (o.use.is_valid()) request_ended(o.use);
  // A refused session whose client left before its answer was complete: it
  // no longer counts, and the idle timeout ends it.
  if (o.refused && !o.dropped)
    manager.attr("_server_instances").attr("pop")(o.session_id, nb::none());
}

nb::object serve(nb::handle app, nb::object scope, nb::object receive, nb::object send) {
  nb::object manager = mod.attr("_mcp_session_mgr");
  nb::object session_id = header(scope.attr("get")("headers", nb::list()), kSessionHeader);
  if (session_id.is_none()) {
    nb::object opening = aio::make_state<Opening>("McpOpening");
    nb::object watched = connection_callable(
        "send", aio::hold(&opening_send, manager, opening, scope, receive, send));
    return aio::finally(app(scope, receive, watched), aio::hold(&opening_ended, manager, opening));
  }
  nb::object transport = manager.attr("_server_instances").attr("get")(session_id);
  if (transport.is_none() || nb::str("GET").equal(scope.attr("get")("method")))
    return app(scope, receive, send);
  nb::object uses = mod.attr(kSessionUseName);
  nb::object use = uses.attr("get")(transport);
  if (use.is_none()) {
    use = make_use(0);
    uses[transport] = use;
  }
  // In flight from its arrival (a large body may take a while) to its answer's end.
  ++aio::state<SessionUse>(use).in_flight;
  return aio::finally(app(scope, receive, send), aio::hold(&request_ended, use));
}

}  // namespace

void bound_mcp_sessions(nb::dict& options, nb::handle parameters) {
  if (contains(parameters, kIdleTimeoutOption))
    options[kIdleTimeoutOption] = mod.attr(kIdleTimeoutName);
}

nb::object track_mcp_sessions(nb::object app) {
  return http_layer("_mcp_sessions", std::move(app), &serve);
}

void register_mcp_sessions(nb::module_& m) {
  m.attr(kIdleTimeoutName) = kIdleTimeoutSeconds;
  m.attr(kMaxSessionsName) = kMaxSessions;
  m.attr(kSessionUseName) = import("weakref").attr("WeakKeyDictionary")();
}

}  // namespace kanpr::server_app
