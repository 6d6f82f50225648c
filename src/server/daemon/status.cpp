// The configured server's status and the running and installed versions.
#include "daemon.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_daemon {

namespace {

// pid is filled only when running. The url is built from the host and port given here, so a
// recorded server reports its own address.
nb::dict status_record(bool running, nb::handle pid, nb::handle host, nb::handle port) {
  nb::dict out;
  out["running"] = nb::bool_(running);
  out["pid"] = running ? nb::borrow(pid) : nb::none();
  out["host"] = host;
  out["port"] = port;
  out["url"] = base_url(host, port);
  return out;
}

// Checks the PID file's process first, wherever it listens. Next it checks the listener on the
// configured port, or failing that the recorded pid, by its health answer. If neither counts, it
// clears the record, unless that process may still be starting.
nb::dict get_status() {
  nb::object server = mod.attr("load_config")()["server"];
  nb::object host = server["host"], port = server["port"];
  RecordedPid rec = read_pid_file();
  // An unreadable record is removed at once and then treated as absent.
  if (rec.state == PidRead::Bad) remove_pid_file();
  // This home's recorded server, on whatever address it was started.
  std::optional<Judged> recorded;
  if (rec.state == PidRead::Ok && rec.pid > 0) {
    recorded = judge_process(rec.pid);
    // The optional was assigned on the line above, so dereferencing it here is safe.
    if (recorded->serves_here())
      return status_record(true, nb::int_(rec.pid), recorded->host, recorded->port);
  }
  nb::object listening = mod.attr("_find_pid_on_port")(port);
  // The port's listener takes precedence over the recorded pid. With neither, nothing is probed.
  nb::object candidate = truthy(listening)          ? listening
                         : rec.state == PidRead::Ok ? nb::object(nb::int_(rec.pid))
                                                    : nb::none();
  if (truthy(candidate) && alive(candidate)) {
    nb::object answer = mod.attr("_query_health")(port, host);
    // The answer must both come from this system and name this home; another home's server on the
    // port does not count.
    if (is_our_answer(answer) && same_home(answer))
      return status_record(true, candidate, host, port);
  }
  // A server of this home that is still starting is not answering yet: its
  // record stays.
  bool starting = recorded && (recorded->owner == Owner::Ours || recorded->owner == Owner::Unsure);
  // A record judged Ours or Unsure survives a failed check, so a server still loading its models
  // keeps its PID file.
  if (!starting) remove_pid_file();
  return status_record(false, nb::none(), host, port);
}

// The "version" of a health answer, "unknown" when it has none; raises on a
// failed request or an answer that is not a map.
nb::object version_at(nb::handle host, nb::handle port) {
  // Raises on request failure or on a non-map answer. Each caller decides what a failure returns.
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
  // Unlike get_running_version, which returns None, a failed query here yields "unknown".
  return nb::str("unknown");
}

nb::object get_installed_version() {
  try {
    return import("kestrova_anpr._version").attr("__version__");
  } catch (nb::python_error& e) {
    // Both a missing version module and one without __version__ give "unknown"; other errors
    // propagate.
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
  m.def("get_status", &get_status, nb::sig("def get_status() -> dict[str, typing.Any]"),
        kGetStatusDoc);
  m.def("get_running_version", &get_running_version,
        nb::sig("def get_running_version() -> str | None"), kGetRunningVersionDoc);
  m.def("get_installed_version", &get_installed_version,
        nb::sig("def get_installed_version() -> str"), kGetInstalledVersionDoc);
  m.def("_query_version", &query_version, nb::arg("host"), nb::arg("port"));
}

}  // namespace kanpr::server_daemon
