// Reaching local servers: their address and their health route, and whether
// an answer is a server of this system's. Probes never print and never raise.
#include "daemon.hpp"
#include "kanpr/scope.hpp"
#include "kanpr/server_health.hpp"

namespace kanpr::server_daemon {

namespace {

constexpr const char* kLoopbackV4 = "127.0.0.1";
constexpr const char* kLoopbackV6 = "::1";

std::string bare_host(nb::handle host) {
  std::string h = text(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

}  // namespace

std::string base_url(nb::handle host, nb::handle port) {
  return "http://" + text(url_host(host)) + ":" + text(port);
}

nb::object get_health(nb::handle host, nb::handle port, double timeout) {
  using namespace nb::literals;
  // A plain connection: no proxy from the environment and no redirect is
  // followed, so a probe of a local port never leaves this machine.
  nb::object conn =
      import("http.client").attr("HTTPConnection")(bare_host(host), port, "timeout"_a = timeout);
  auto closer = closing(conn);
  conn.attr("request")("GET", "/api/health");
  nb::object resp = conn.attr("getresponse")();
  int status = nb::cast<int>(resp.attr("status"));
  nb::object body = resp.attr("read")();
  if (status < 200 || status >= 300) raise(PyExc_OSError, "HTTP status " + std::to_string(status));
  return import("json").attr("loads")(body);
}

std::string probe_host(nb::handle host) {
  std::string h = host.is_none() ? "" : bare_host(host);
  if (h.empty() || h == "0.0.0.0") return kLoopbackV4;
  if (h == "::") return kLoopbackV6;
  return h;
}

bool is_our_answer(nb::handle answer) {
  return nb::isinstance<nb::dict>(answer) &&
         nb::str(server_health::kServerId).equal(answer.attr("get")("server_id"));
}

namespace {

// The health answer at host:port, or None; `refused` tells that nothing
// accepted the connection there.
nb::object health_or_none(nb::handle host, nb::handle port, bool& refused) {
  try {
    return get_health(host, port, 3.0);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    refused = e.matches(PyExc_ConnectionRefusedError);
  }
  return nb::none();
}

// The port listing does not say which address a port is bound to: a local
// server bound to the IPv6 loopback refuses a probe of 127.0.0.1, so the
// probe of the loopback then asks [::1] on the same port.
nb::object query_health(nb::handle port, nb::handle host) {
  bool refused = false;
  nb::object answer = health_or_none(host, port, refused);
  if (refused && text(host) == kLoopbackV4)
    answer = health_or_none(nb::str(kLoopbackV6), port, refused);
  return answer;
}

bool is_anpr_server(nb::handle port, nb::handle host) {
  return is_our_answer(query_health(port, host));
}

}  // namespace

void register_health(nb::module_& m) {
  m.def("_query_health", &query_health, nb::arg("port"), nb::arg("host") = kDefaultHost);
  m.def("_is_anpr_server", &is_anpr_server, nb::arg("port"), nb::arg("host") = kDefaultHost);
}

}  // namespace kanpr::server_daemon
