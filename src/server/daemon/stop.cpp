// Stopping servers of this system: all of them, the one on a port, one
// process, or the current configuration's. A polite stop first lets the
// recognitions a server is running finish. A stop is reported as done only
// when the process really ended.
#include "daemon.hpp"
#include "kanpr/server_health.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_daemon {
namespace {

constexpr const char* kFailed =
    "Failed to stop PID {}: the process is still running (permission denied, or it survived "
    "SIGKILL).";
constexpr const char* kNoneRunning = "No ANPR servers running.";
constexpr const char* kStoppingAll = "Stopping {} server(s)...";
constexpr const char* kStoppedOne = "  Stopped PID {} (port {})";
constexpr const char* kFailedOne = "  Failed to stop PID {} (port {})";
constexpr const char* kStoppedSome = "Stopped {} of {} server(s).";
constexpr const char* kStoppedAll = "All {} server(s) stopped.";
constexpr const char* kNoServerOnPort = "No server found on port {}.";
constexpr const char* kNoAnprOnPort = "No ANPR server found on port {}.";
constexpr const char* kOtherAppOnPort =
    "(Port {} is in use by another application \u2014 refusing to kill PID {})";
constexpr const char* kStoppedOnPort = "Server stopped (PID: {}, port {})";
constexpr const char* kStopped = "Server stopped (PID: {})";
constexpr const char* kStoppedFoundOnPort = "Server stopped (PID: {}, found on port {})";
constexpr const char* kNoProcess = "No process found with PID {}.";
constexpr const char* kNotAnprRefused[] = {
    "PID {} is not an ANPR server \u2014 refusing to kill.",
    "(Use --force to override, but double-check the PID first:",
    "   ps -p {} -o pid,user,command )"};
constexpr const char* kNotAnprForced =
    "\u26a0\ufe0f  PID {} is not a known ANPR server, killing anyway (--force).";
constexpr const char* kStoppingCurrent = "Stopping current config server (PID {}, port {})...";
constexpr const char* kTip =
    "\nTip: use --all to stop all, or --port/--pid to target a specific one.";
constexpr const char* kNoneCurrent = "None marked as current config. Use --port, --pid, or --all.";
constexpr const char* kStale = "Stale pid-file (PID {} is not an ANPR server) \u2014 clearing it.";
constexpr const char* kStaleOtherHome =
    "Stale pid-file (PID {} is not this home's ANPR server) \u2014 clearing it.";
constexpr const char* kOtherHomeOnPort[] = {
    "Port {} is served by the ANPR server of another home (PID {}).",
    "Refusing to stop it from here: stop it from its own home, or with --port/--pid."};
// Recognitions a server is running get this long to finish before it is
// asked to stop; they are lost when it ends before they do.
constexpr double kWorkWaitSeconds = 120.0;
constexpr double kWorkPollSeconds = 0.5;
constexpr const char* kWaitingForWork =
    "Waiting for {} running recognition(s) to finish (up to {:.0f} s)...";
constexpr const char* kNotRunning = "Server is not running";
constexpr const char* kPortTaken[] = {
    "Port {} is in use by another application (PID {}).", "Refusing to kill a non-ANPR process.",
    "(If you're sure, use: kt-anpr server stop --pid {} --force)"};

// The recognitions a server is running, from its health answer (0 when it
// does not say).
long long running_recognitions(nb::handle host, nb::handle port) {
  nb::object answer = mod.attr("_query_health")(port, probe_host(host));
  if (!nb::isinstance<nb::dict>(answer)) return 0;
  nb::object count = answer.attr("get")(server_health::kRunningRecognitions, 0);
  if (!PyLong_Check(count.ptr()) || PyBool_Check(count.ptr())) return 0;
  return nb::cast<long long>(count);
}

// Before a polite stop, lets the recognitions the server at host:port is
// running finish, up to kWorkWaitSeconds; a forced stop does not wait.
void let_work_finish(nb::handle pid, nb::handle host, nb::handle port, nb::handle force) {
  if (truthy(force) || port.is_none()) return;
  long long running = running_recognitions(host, port);
  if (running <= 0) return;
  say_fill(kWaitingForWork, running, kWorkWaitSeconds);
  nb::object time = mod.attr("time");
  double deadline = nb::cast<double>(time.attr("time")()) + kWorkWaitSeconds;
  while (running > 0 && alive(pid) && nb::cast<double>(time.attr("time")()) < deadline) {
    time.attr("sleep")(kWorkPollSeconds);
    running = running_recognitions(host, port);
  }
}

// Ends the process; prints the failure line when it did not end.
bool end_process(nb::handle pid, nb::handle force, nb::handle host = nb::none(),
                 nb::handle port = nb::none()) {
  let_work_finish(pid, host, port, force);
  if (kill_with_signal(pid, force)) return true;
  say_fill(kFailed, pid);
  return false;
}

// Removes the PID file when it names `pid`.
void forget_if_recorded(nb::handle pid) {
  nb::object ours = mod.attr("_read_our_pid")();
  if (truthy(ours) && ours.equal(pid)) remove_pid_file();
}

bool is_anpr_port(nb::handle port) { return truthy(mod.attr("_is_anpr_server")(port)); }

bool stop_all_servers(nb::object force) {
  nb::object servers = mod.attr("find_all_servers")();
  size_t n = nb::len(servers);
  if (n == 0) {
    say(kNoneRunning);
    return false;
  }
  say_fill(kStoppingAll, n);
  size_t stopped = 0;
  for (auto server : servers) {
    nb::object pid = server["pid"], port = server["port"];
    let_work_finish(pid, nb::none(), port, force);
    bool ended = kill_with_signal(pid, force);
    if (ended) {
      ++stopped;
      forget_if_recorded(pid);
    }
    say_fill(ended ? kStoppedOne : kFailedOne, pid, port);
  }
  if (stopped < n) {
    say_fill(kStoppedSome, stopped, n);
    return false;
  }
  remove_pid_file();
  say_fill(kStoppedAll, n);
  return true;
}

bool stop_by_port(nb::object port, nb::object force) {
  nb::object pid = mod.attr("_find_pid_on_port")(port);
  if (!truthy(pid)) {
    say_fill(kNoServerOnPort, port);
    return false;
  }
  if (!is_anpr_port(port)) {
    say_fill(kNoAnprOnPort, port);
    say_fill(kOtherAppOnPort, port, pid);
    return false;
  }
  if (!end_process(pid, force, nb::none(), port)) return false;
  forget_if_recorded(pid);
  say_fill(kStoppedOnPort, pid, port);
  return true;
}

bool stop_by_pid(nb::object pid, nb::object force) {
  if (!alive(pid)) {
    say_fill(kNoProcess, pid);
    return false;
  }
  nb::object port = mod.attr("_port_for_pid")(pid);
  bool ours = !port.is_none() && is_anpr_port(port);
  if (!ours && !truthy(force)) {
    for (const char* line : kNotAnprRefused) say_fill(line, pid);
    return false;
  }
  if (!ours) say_fill(kNotAnprForced, pid);
  if (!end_process(pid, force, nb::none(), port)) return false;
  forget_if_recorded(pid);
  if (truthy(port))
    say_fill(kStoppedOnPort, pid, port);
  else
    say_fill(kStopped, pid);
  return true;
}

// Several servers: only the one marked as the current configuration's.
bool stop_current_of_several(nb::object servers, nb::object force) {
  mod.attr("_print_server_table")(servers);
  say("");
  for (auto server : servers) {
    if (!truthy(server["ours"])) continue;
    nb::object pid = server["pid"];
    say_fill(kStoppingCurrent, pid, server["port"]);
    if (!end_process(pid, force, nb::none(), server["port"])) return false;
    remove_pid_file();
    say_fill(kStopped, pid);
    say(kTip);
    return true;
  }
  say(kNoneCurrent);
  return false;
}

// The PID file's live process, nullopt (the file removed) when it names none.
std::optional<long long> recorded_live_pid() {
  RecordedPid rec = read_pid_file();
  if (rec.state != PidRead::Ok || rec.pid == 0 || !alive(nb::int_(rec.pid))) {
    remove_pid_file();
    return std::nullopt;
  }
  return rec.pid;
}

// Removes a PID file whose process is not this home's server, saying so.
void clear_stale(long long pid, Owner owner) {
  say_fill(owner == Owner::NotAServer ? kStale : kStaleOtherHome, pid);
  remove_pid_file();
}

// Several servers run and none is this home's: a record naming one of them
// (its id reused since, or written by hand) is stale all the same. A server
// of this home that is still starting keeps its record.
void clear_record_of_another() {
  auto pid = recorded_live_pid();
  if (!pid) return;
  Owner owner = judge_process(*pid).owner;
  if (owner == Owner::NotAServer || owner == Owner::OtherHome) clear_stale(*pid, owner);
}

// The PID file's server, signalled only when it is this home's. Returns a
// result when it decided the stop, nullopt to go on with the configured port.
std::optional<bool> stop_recorded(nb::object force) {
  auto recorded = recorded_live_pid();
  if (!recorded) return std::nullopt;
  nb::int_ pid(*recorded);
  Judged judged = judge_process(*recorded);
  if (judged.owner != Owner::Ours) {
    clear_stale(*recorded, judged.owner);
    return std::nullopt;
  }
  if (!end_process(pid, force, judged.host, judged.port)) return false;
  remove_pid_file();
  if (judged.answering)
    say_fill(kStoppedOnPort, pid, judged.port);
  else
    say_fill(kStopped, pid);
  return true;
}

bool stop_server(nb::object force, nb::object target_port, nb::object target_pid,
                 nb::object stop_all) {
  if (truthy(stop_all)) return truthy(mod.attr("_stop_all_servers")(force));
  if (truthy(target_port)) return truthy(mod.attr("_stop_by_port")(target_port, force));
  if (truthy(target_pid)) return truthy(mod.attr("_stop_by_pid")(target_pid, force));
  nb::object servers = mod.attr("find_all_servers")();
  if (nb::len(servers) >= 2) {
    bool any_ours = false;
    for (auto server : servers) any_ours = any_ours || truthy(server["ours"]);
    if (!any_ours) clear_record_of_another();
    return stop_current_of_several(servers, force);
  }
  if (auto decided = stop_recorded(force)) return *decided;
  nb::object port = mod.attr("load_config")()["server"]["port"];
  nb::object pid = mod.attr("_find_pid_on_port")(port);
  if (!truthy(pid)) {
    say(kNotRunning);
    return false;
  }
  nb::object answer = mod.attr("_query_health")(port);
  if (!is_our_answer(answer)) {
    say_fill(kPortTaken[0], port, pid);
    say(kPortTaken[1]);
    say_fill(kPortTaken[2], pid);
    return false;
  }
  if (!same_home(answer)) {
    say_fill(kOtherHomeOnPort[0], port, pid);
    say(kOtherHomeOnPort[1]);
    return false;
  }
  if (!end_process(pid, force, nb::none(), port)) return false;
  say_fill(kStoppedFoundOnPort, pid, port);
  return true;
}

}  // namespace

constexpr const char* kStopServerDoc = R"(Stops servers of this system and prints what it did.

Without a target it stops the server of the current configuration: when
several servers run, the one marked as current in their table; otherwise
the PID file's server when it is this home's (its command line runs this
system's server entry and its health answer names this home's server folder,
or it was started on the configured port), or else the process on the
configured port when that answers as this home's server. A process that is
not a server of this system is never ended unless forced by PID. Before a
polite stop, the recognitions the server is running get up to 120 seconds
to finish. A stop counts only when the process really ended: SIGTERM first,
then SIGKILL when it is still running five seconds later (taskkill on
Windows). The PID file is removed when it named the stopped server, and
with a "Stale pid-file" line when it names a live process that is not this
home's server (that process is left alone).

Args:
    force: send SIGKILL at once; with target_pid, also end a process that is
        not a server of this system.
    target_port: stop the server listening on this port.
    target_pid: stop this process.
    stop_all: stop every server of this system on this machine.

Returns:
    True when the servers aimed at were stopped; False when none was found,
    one was refused, or one survived.)";

void register_stop(nb::module_& m) {
  m.def("stop_server", &stop_server,
        nb::sig("def stop_server(force: bool = False, target_port: int | None = None, "
                "target_pid: int | None = None, stop_all: bool = False) -> bool"),
        nb::arg("force") = false, arg("target_port") = nb::none(), arg("target_pid") = nb::none(),
        nb::arg("stop_all") = false, kStopServerDoc);
  m.def("_stop_all_servers", &stop_all_servers, nb::arg("force") = false);
  m.def("_stop_by_port", &stop_by_port, arg("port"), nb::arg("force") = false);
  m.def("_stop_by_pid", &stop_by_pid, arg("pid"), nb::arg("force") = false);
}

}  // namespace kanpr::server_daemon
