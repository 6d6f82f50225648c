// Health probes of local ports, the configured server's status and the
// running and installed versions. Probes never print and never raise.
#include "daemon.hpp"
#include "kanpr/scope.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_daemon {

namespace {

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
  if (h.empty() || h == "0.0.0.0") return "127.0.0.1";
  if (h == "::") return "::1";
  return h;
}

bool is_our_answer(nb::handle answer) {
  return nb::isinstance<nb::dict>(answer) &&
         nb::str(SERVER_ID).equal(answer.attr("get")("server_id"));
}

nb::str PortUse::owner() const {
  return pid.is_none() ? nb::str("") : pyfmt::fill(" (PID {})", pid);
}

PortUse port_in_use(nb::handle host, nb::handle port) {
  using namespace nb::literals;
  nb::object pid = mod.attr("_find_pid_on_port")(port);
  if (truthy(pid)) return {true, pid};
  // The port tools may be missing or may not show other users' sockets.
  try {
    nb::object sock = import("socket").attr("create_connection")(
        nb::make_tuple(probe_host(host), port), "timeout"_a = 1.0);
    sock.attr("close")();
    return {true, nb::none()};
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
  }
  return {false, nb::none()};
}

namespace {

constexpr const char* kLoopbackV4 = "127.0.0.1";
constexpr const char* kLoopbackV6 = "::1";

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

nb::dict status_record(bool running, nb::handle pid, nb::handle host, nb::handle port) {
  nb::dict out;
  out["running"] = nb::bool_(running);
  out["pid"] = running ? nb::borrow(pid) : nb::none();
  out["host"] = host;
  out["port"] = port;
  out["url"] = base_url(host, port);
  return out;
}

nb::dict get_status() {
  nb::object server = mod.attr("load_config")()["server"];
  nb::object host = server["host"], port = server["port"];
  RecordedPid rec = read_pid_file();
  if (rec.state == PidRead::Bad) remove_pid_file();
  // This home's recorded server, on whatever address it was started.
  std::optional<Judged> recorded;
  if (rec.state == PidRead::Ok && rec.pid > 0) {
    recorded = judge_process(rec.pid);
    if (recorded->answering && recorded->owner != Owner::OtherHome &&
        recorded->owner != Owner::NotAServer)
      return status_record(true, nb::int_(rec.pid), recorded->host, recorded->port);
  }
  nb::object listening = mod.attr("_find_pid_on_port")(port);
  nb::object candidate = truthy(listening)          ? listening
                         : rec.state == PidRead::Ok ? nb::object(nb::int_(rec.pid))
                                                    : nb::none();
  if (truthy(candidate) && alive(candidate)) {
    nb::object answer = mod.attr("_query_health")(port, host);
    if (is_our_answer(answer) && same_home(answer))
      return status_record(true, candidate, host, port);
  }
  // A server of this home that is still starting is not answering yet: its
  // record stays.
  bool starting = recorded && (recorded->owner == Owner::Ours || recorded->owner == Owner::Unsure);
  if (!starting) remove_pid_file();
  return status_record(false, nb::none(), host, port);
}

// The "version" of a health answer, "unknown" when it has none; raises on a
// failed request or an answer that is not a map.
nb::object version_at(nb::handle host, nb::handle port) {
  nb::object answer = get_health(host, port, 5.0);
  if (!nb::isinstance<nb::dict>(answer)) raise(PyExc_TypeError, "health answer is not a map");
  return answer.attr("get")("version", "unknown");
}

nb::object get_running_version() {
  nb::object status = mod.attr("get_status")();
  if (!truthy(status["running"])) return nb::none();
  try {
    // The record's own address, as the status query built it.
    nb::object url = import("urllib.parse").attr("urlsplit")(status["url"]);
    return version_at(url.attr("hostname"), url.attr("port"));
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
  }
  return nb::none();
}

nb::object query_version(nb::handle host, nb::handle port) {
  try {
    return version_at(host, port);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
  }
  return nb::str("unknown");
}

nb::object get_installed_version() {
  try {
    return import("kestrova_anpr._version").attr("__version__");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
  }
  return nb::str("unknown");
}

}  // namespace

constexpr const char* kGetStatusDoc = R"(Whether this home's server is running.

The PID file's server counts wherever it listens, when it runs this system's
server entry and its GET /api/health names this home's server folder; else
the process on the configured port counts when its answer names this system
and no other home. A PID file that names no running server of this home is
removed, unless its process is still starting up. Prints nothing.

Returns:
    A dict: "running" (bool), "pid" (int, None when not running), "host" and
    "port" (the running server's, else the configured ones), "url"
    ("http://{host}:{port}").

Raises:
    ValueError: the configuration's environment overrides are not numbers.)";

constexpr const char* kGetRunningVersionDoc =
    R"(The version the running server of the current configuration reports.

Returns:
    The "version" of its GET /api/health answer ("unknown" when the answer has
    none); None when no server runs or it does not answer within 5 seconds.)";

constexpr const char* kGetInstalledVersionDoc = R"(The version of the installed package.

Returns:
    kestrova_anpr.__version__ as installed; "unknown" when the version module
    cannot be imported.)";

void register_status(nb::module_& m) {
  m.def("_query_health", &query_health, nb::arg("port"), nb::arg("host") = "127.0.0.1");
  m.def("_is_anpr_server", &is_anpr_server, nb::arg("port"), nb::arg("host") = "127.0.0.1");
  m.def("get_status", &get_status, nb::sig("def get_status() -> dict[str, typing.Any]"),
        kGetStatusDoc);
  m.def("get_running_version", &get_running_version,
        nb::sig("def get_running_version() -> str | None"), kGetRunningVersionDoc);
  m.def("get_installed_version", &get_installed_version,
        nb::sig("def get_installed_version() -> str"), kGetInstalledVersionDoc);
  m.def("_query_version", &query_version, nb::arg("host"), nb::arg("port"));
}

}  // namespace kanpr::server_daemon
