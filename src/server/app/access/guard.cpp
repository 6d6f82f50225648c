// _AccessGuard: the outermost ASGI layer. Checks the Host header of a
// loopback-bound server, the Origin of every request and, beyond the
// loopback, the API token or session cookie; refuses itself or hands the
// connection on with its verdict in the scope.
#include <nanobind/stl/string.h>

#include "access.hpp"
#include "kanpr/aio.hpp"
#include "kanpr/pyfmt.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kHostRefused = "Host not allowed";
constexpr const char* kCrossOriginRefused = "Cross-origin request refused";
constexpr const char* kTokenRequired =
    "API token required. Run on the server: kt-anpr server token";
constexpr int kPolicyViolation = 1008;  // WebSocket close code of every refusal

// Lower case of Latin-1 text, as str.lower() does for code points below 256.
std::string latin1_lower(const char* data, size_t size) {
  std::string out(data, size);
  for (char& ch : out) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) ch = char(c + 0x20);
  }
  return out;
}

nb::str latin1_text(const std::string& raw) {
  return nb::steal<nb::str>(PyUnicode_DecodeLatin1(raw.data(), raw.size(), nullptr));
}

// The request's headers: names lower-cased, both decoded as Latin-1; the
// last of repeated names counts.
nb::dict header_map(nb::handle scope) {
  nb::dict headers;
  nb::object raw = scope.attr("get")("headers");
  if (raw.is_none()) return headers;
  for (nb::handle pair : raw) {
    std::string name = bytes_of(pair[0]);
    headers[latin1_text(latin1_lower(name.data(), name.size()))] = latin1_text(bytes_of(pair[1]));
  }
  return headers;
}

nb::object header(nb::handle headers, const char* name) { return headers.attr("get")(name, ""); }

// origin.rstrip("/").lower()
nb::object normalised_origin(nb::handle origin) {
  return nb::str(origin).attr("rstrip")("/").attr("lower")();
}

struct AccessGuard {
  nb::object app;
  bool loopback = false;
  std::string token;
  std::string session;
  nb::object allowed;  // a set of normalised origins
  // The address the server is bound to, as a Host header names it (IPv6
  // without brackets): always a name of its own, whichever loopback address.
  nb::object bound;

  // The guard holds the rest of the application, which may hold the guard
  // again (the framework's middleware stack).
  void refs(gc::Refs& r) {
    r(app);
    r(allowed);
  }

  AccessGuard(nb::object app_, nb::object bind_host, nb::object token_, nb::object origins)
      : app(std::move(app_)) {
    loopback = nb::cast<bool>(mod.attr("_is_loopback_host")(bind_host));
    bound = mod.attr("_host_only")(bind_host);
    token = nb::cast<std::string>(text_or_empty(token_));
    session = token.empty() ? "" : nb::cast<std::string>(mod.attr("_session_value")(token));
    nb::set set;
    if (!origins.is_none()) {
      for (nb::handle o : origins) set.add(normalised_origin(nb::str(o)));
    }
    allowed = set;
  }

  // Whether `name` (a Host header without its port) names this loopback
  // server; any other name may be a rebinding of a name to the loopback.
  bool own_name(nb::handle name) const {
    return contains(mod.attr("_LOOPBACK_NAMES"), name) || name.equal(bound);
  }

  bool has_token(nb::handle headers, const std::string& method) const {
    if (token.empty()) return false;
    nb::str tok(token.data(), token.size());
    nb::object same_fn = mod.attr("_same");
    nb::object auth = header(headers, "authorization");
    if (nb::cast<bool>(auth.attr("lower")().attr("startswith")("bearer ")) &&
        nb::cast<bool>(
            same_fn(auth[nb::slice(nb::int_(7), nb::none(), nb::none())].attr("strip")(), tok)))
      return true;
    if (nb::cast<bool>(same_fn(header(headers, "x-kt-anpr-token"), tok))) return true;
    nb::object value = mod.attr("_cookie")(header(headers, "cookie"), mod.attr("_SESSION_COOKIE"));
    nb::str expected(session.data(), session.size());
    if (nb::len(value) == 0 || !nb::cast<bool>(same_fn(value, expected))) return false;
    if (method == "GET" || method == "HEAD" || method == "OPTIONS") return true;
    return header(headers, "x-kt-anpr").equal(nb::str("1"));
  }

  // A refusal, sent by the framework's JSON response with the body written
  // with the standard separators and exactly two headers, its type and its
  // length; a WebSocket is closed before it is accepted.
  nb::object deny(nb::handle scope, nb::handle receive, nb::handle send, int status,
                  const std::string& message) const {
    if (nb::str("websocket").equal(scope.attr("get")("type"))) {
      nb::dict close;
      close["type"] = "websocket.close";
      close["code"] = kPolicyViolation;
      return send(close);
    }
    nb::dict payload;
    payload["detail"] = nb::str(message.data(), message.size());
    std::string body = pyfmt::json_dumps(payload);
    nb::dict headers;
    headers["content-type"] = "application/json";
    headers["content-length"] = nb::str(std::to_string(body.size()).c_str());
    nb::object response = mod.attr("JSONResponse")(payload, nb::arg("status_code") = status,
                                                   nb::arg("headers") = headers);
    response.attr("body") = nb::bytes(body.data(), body.size());
    return response(scope, receive, send);
  }

  nb::object call(nb::object scope, nb::object receive, nb::object send) {
    nb::object type = scope.attr("get")("type");
    if (!nb::str("http").equal(type) && !nb::str("websocket").equal(type))
      return app(scope, receive, send);

    nb::dict headers = header_map(scope);
    nb::object host = header(headers, "host");
    nb::object origin = headers.attr("get")("origin");
    std::string method = nb::cast<std::string>(scope.attr("get")("method", "GET"));

    if (loopback && !own_name(mod.attr("_host_only")(host)))
      return deny(scope, receive, send, 403, kHostRefused);

    if (!origin.is_none()) {
      nb::object norm = normalised_origin(origin);
      nb::object host_lower = host.attr("lower")();
      bool own = norm.equal(nb::str("http://") + host_lower) ||
                 norm.equal(nb::str("https://") + host_lower);
      bool listed = contains(allowed, norm);
      if (!own && !listed) return deny(scope, receive, send, 403, kCrossOriginRefused);
      // A CORS preflight from a configured origin goes to the CORS layer as it is.
      if (method == "OPTIONS" && listed &&
          contains(headers, nb::str("access-control-request-method")))
        return app(scope, receive, send);
    }

    bool verdict = loopback || has_token(headers, method);
    scope.attr("setdefault")("state", nb::dict())[kAuthedKey] = verdict;
    nb::object path = scope.attr("get")("path", "");
    if (!verdict && !contains(mod.attr("_PUBLIC_PATHS"), path))
      return deny(scope, receive, send, 401, kTokenRequired);
    return app(scope, receive, send);
  }
};

}  // namespace

void register_guard(nb::module_& m) {
  nb::class_<AccessGuard>(m, "_AccessGuard", nb::dynamic_attr(),
                          nb::type_slots(gc::slots<AccessGuard>()))
      .def(
          "__init__",
          [](nb::pointer_and_handle<AccessGuard> self, nb::object app, nb::object bind_host,
             nb::object token, nb::object origins) {
            new (self.p) AccessGuard(std::move(app), std::move(bind_host), std::move(token),
                                     std::move(origins));
            aio::mark_asgi3(self.h);
          },
          nb::arg("app"), nb::arg("bind_host").none(), nb::arg("token").none(),
          nb::arg("allowed_origins").none())
      .def("__call__", &AccessGuard::call, nb::arg("scope"), nb::arg("receive"), nb::arg("send"))
      .def("_has_token", &AccessGuard::has_token, nb::arg("headers"), nb::arg("method"))
      .def(
          "_deny",
          [](const AccessGuard& g, nb::object scope, nb::object send, int status,
             const std::string& message) {
            // A refusal never reads from the connection.
            return g.deny(scope, nb::none(), send, status, message);
          },
          nb::arg("scope"), nb::arg("send"), nb::arg("status"), nb::arg("message"))
      .def_ro("app", &AccessGuard::app)
      .def_ro("loopback", &AccessGuard::loopback)
      .def_ro("token", &AccessGuard::token)
      .def_ro("session", &AccessGuard::session)
      .def_ro("allowed", &AccessGuard::allowed);
}

}  // namespace kanpr::server_app
