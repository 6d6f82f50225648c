// Stopping servers of this system: all of them, the one on a port, one
// process, or the current configuration's. A stop is reported as done only
// when the process really ended.
#include "daemon.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_daemon {
namespace {

std::string failed_line(nb::handle pid) {
  return "Failed to stop PID " + text(pid) +
         ": the process is still running (permission denied, or it survived SIGKILL).";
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
    say("No ANPR servers running.");
    return false;
  }
  say("Stopping " + std::to_string(n) + " server(s)...");
  size_t stopped = 0;
  for (auto server : servers) {
    nb::object pid = server["pid"], port = server["port"];
    if (kill_with_signal(pid, force)) {
      ++stopped;
      forget_if_recorded(pid);
      say("  Stopped PID " + text(pid) + " (port " + text(port) + ")");
    } else {
      say("  " + failed_line(pid));
    }
  }
  if (stopped < n) {
    say("Stopped " + std::to_string(stopped) + " of " + std::to_string(n) + " server(s).");
    return false;
  }
  remove_pid_file();
  say("All " + std::to_string(n) + " server(s) stopped.");
  return true;
}

bool stop_by_port(nb::object port, nb::object force) {
  nb::object pid = mod.attr("_find_pid_on_port")(port);
  if (!truthy(pid)) {
    say("No server found on port " + text(port) + ".");
    return false;
  }
  if (!is_anpr_port(port)) {
    say("No ANPR server found on port " + text(port) + ".");
    say("(Port " + text(port) +
        " is in use by another application \xE2\x80\x94 refusing to kill PID " + text(pid) + ")");
    return false;
  }
  if (!kill_with_signal(pid, force)) {
    say(failed_line(pid));
    return false;
  }
  forget_if_recorded(pid);
  say("Server stopped (PID: " + text(pid) + ", port " + text(port) + ")");
  return true;
}

bool stop_by_pid(nb::object pid, nb::object force) {
  if (!alive(pid)) {
    say("No process found with PID " + text(pid) + ".");
    return false;
  }
  nb::object port = mod.attr("_port_for_pid")(pid);
  bool ours = !port.is_none() && is_anpr_port(port);
  if (!ours && !truthy(force)) {
    say("PID " + text(pid) + " is not an ANPR server \xE2\x80\x94 refusing to kill.");
    say("(Use --force to override, but double-check the PID first:");
    say("   ps -p " + text(pid) + " -o pid,user,command )");
    return false;
  }
  if (!ours)
    say("\xE2\x9A\xA0\xEF\xB8\x8F  PID " + text(pid) +
        " is not a known ANPR server, killing anyway (--force).");
  if (!kill_with_signal(pid, force)) {
    say(failed_line(pid));
    return false;
  }
  forget_if_recorded(pid);
  std::string suffix = truthy(port) ? ", port " + text(port) : "";
  say("Server stopped (PID: " + text(pid) + suffix + ")");
  return true;
}

// Several servers: only the one marked as the current configuration's.
bool stop_current_of_several(nb::object servers, nb::object force) {
  mod.attr("_print_server_table")(servers);
  say("");
  for (auto server : servers) {
    if (!truthy(server["ours"])) continue;
    nb::object pid = server["pid"];
    say("Stopping current config server (PID " + text(pid) + ", port " + text(server["port"]) +
        ")...");
    if (!kill_with_signal(pid, force)) {
      say(failed_line(pid));
      return false;
    }
    remove_pid_file();
    say("Server stopped (PID: " + text(pid) + ")");
    say("\nTip: use --all to stop all, or --port/--pid to target a specific one.");
    return true;
  }
  say("None marked as current config. Use --port, --pid, or --all.");
  return false;
}

// The PID file's server. Returns a result when it decided the stop, nullopt
// to go on with the configured port.
std::optional<bool> stop_recorded(nb::object force) {
  RecordedPid rec = read_pid_file();
  if (rec.state != PidRead::Ok || rec.pid == 0 || !alive(nb::int_(rec.pid))) {
    remove_pid_file();
    return std::nullopt;
  }
  nb::int_ pid(rec.pid);
  nb::object port = mod.attr("_port_for_pid")(pid);
  bool answers = !port.is_none() && is_anpr_port(port);
  // No port found (port tools missing, a bind elsewhere) does not make a live
  // server stale: its command line tells.
  if (!answers && !runs_our_server(pid).value_or(false)) {
    say("Stale pid-file (PID " + text(pid) + " is not an ANPR server) \xE2\x80\x94 clearing it.");
    remove_pid_file();
    return std::nullopt;
  }
  if (!kill_with_signal(pid, force)) {
    say(failed_line(pid));
    return false;
  }
  remove_pid_file();
  say("Server stopped (PID: " + text(pid) + (answers ? ", port " + text(port) : "") + ")");
  return true;
}

bool stop_server(nb::object force, nb::object target_port, nb::object target_pid,
                 nb::object stop_all) {
  if (truthy(stop_all)) return truthy(mod.attr("_stop_all_servers")(force));
  if (truthy(target_port)) return truthy(mod.attr("_stop_by_port")(target_port, force));
  if (truthy(target_pid)) return truthy(mod.attr("_stop_by_pid")(target_pid, force));
  nb::object servers = mod.attr("find_all_servers")();
  if (nb::len(servers) >= 2) return stop_current_of_several(servers, force);
  if (auto decided = stop_recorded(force)) return *decided;
  nb::object port = mod.attr("load_config")()["server"]["port"];
  nb::object pid = mod.attr("_find_pid_on_port")(port);
  if (!truthy(pid)) {
    say("Server is not running");
    return false;
  }
  if (!is_anpr_port(port)) {
    say("Port " + text(port) + " is in use by another application (PID " + text(pid) + ").");
    say("Refusing to kill a non-ANPR process.");
    say("(If you're sure, use: kt-anpr server stop --pid " + text(pid) + " --force)");
    return false;
  }
  if (!kill_with_signal(pid, force)) {
    say(failed_line(pid));
    return false;
  }
  say("Server stopped (PID: " + text(pid) + ", found on port " + text(port) + ")");
  return true;
}

}  // namespace

void register_stop(nb::module_& m) {
  m.def("stop_server", &stop_server, nb::arg("force") = false, opt("target_port") = nb::none(),
        opt("target_pid") = nb::none(), nb::arg("stop_all") = false);
  m.def("_stop_all_servers", &stop_all_servers, nb::arg("force") = false);
  m.def("_stop_by_port", &stop_by_port, opt("port"), nb::arg("force") = false);
  m.def("_stop_by_pid", &stop_by_pid, opt("pid"), nb::arg("force") = false);
}

}  // namespace kanpr::server_daemon
