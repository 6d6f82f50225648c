// Shared declarations of the server process manager: starting, finding,
// querying and stopping servers of this system on this machine.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kanpr/py.hpp"
#include "kanpr/pyfmt.hpp"

namespace kanpr::server_daemon {
namespace nb = nanobind;

// The module's globals (`os`, `time`, `load_config`, its own functions), looked
// up on every use so that callers and tests can replace them.
extern ModuleRef mod;

// A keyword argument that also accepts None, as a Python parameter would.
inline auto opt(const char* name) { return nb::arg(name).none(); }

// --- console (module.cpp) -------------------------------------------------
void say(const std::string& line);       // print(line)
void say_part(const std::string& text);  // print(text, end="", flush=True)
// print(pattern.format(*args)): the pattern is filled by Python's own rules.
template <class... Args>
void say_fill(const char* pattern, Args&&... args) {
  say(pyfmt::str(pyfmt::fill(pattern, std::forward<Args>(args)...)));
}
inline std::string text(nb::handle value) { return pyfmt::str(value); }
inline bool is_os_error(const nb::python_error& err) { return err.matches(PyExc_OSError); }

// --- platform ---------------------------------------------------------------
std::string system_name();  // platform.system(), looked up on every call
inline bool on_windows() { return system_name() == "Windows"; }

// --- text parsing (ports.cpp) ---------------------------------------------
std::vector<std::string> split_lines(const std::string& text);
std::vector<std::string> split_fields(std::string_view line);
// A process id or port written in ASCII digits only (no sign, blank or other
// script's digits); nullopt otherwise or when it exceeds a 32-bit id.
std::optional<long long> parse_digits(std::string_view s);

struct ToolRun {
  int code;
  std::string out;
};
// Runs an outside tool by argument list (no shell), output captured as text.
// A tool that cannot be started raises its OSError.
ToolRun run_tool(const std::vector<std::string>& argv);

// --- addresses and probes (status.cpp) ------------------------------------
// "http://{host}:{port}", an IPv6 host in brackets.
std::string base_url(nb::handle host, nb::handle port);
// GET "/api/health" on host:port, parsed JSON; raises on any failure (no
// connection, time-out, status outside 2xx, a body that is not JSON).
nb::object get_health(nb::handle host, nb::handle port, double timeout);
// Whether anything accepts connections on the port (or the port tools name a
// listener); the listener's id when known.
struct PortUse {
  bool taken;
  nb::object pid;  // None when unknown
  // " (PID {pid})" when the listener is known, else empty: for the refusals.
  nb::str owner() const;
};
PortUse port_in_use(nb::handle host, nb::handle port);

// --- PID file (pidfile.cpp) -----------------------------------------------
enum class PidRead { Missing, Bad, Ok };
struct RecordedPid {
  PidRead state;
  long long pid;
};
RecordedPid read_pid_file();
void remove_pid_file();
void write_pid_file(long long pid);

// --- processes (process.cpp) ----------------------------------------------
bool alive(nb::handle pid);  // _is_process_alive through the module
// The process's argument list, or nullopt where it cannot be read.
std::optional<std::vector<std::string>> command_line(nb::handle pid);
// Whether the process's command line shows our server entry module; nullopt
// where the command line cannot be read.
std::optional<bool> runs_our_server(nb::handle pid);
// The configuration file a running server was started with ("--config"), if
// any; a relative path is taken from that process's working folder where it
// can be read, so that it still names the same file from here.
std::optional<std::string> started_config(nb::handle pid);
bool is_descendant(long long pid, long long ancestor);
// _kill_pid_with_signal through the module: true when the process ended.
bool kill_with_signal(nb::handle pid, nb::handle force);

// --- shared texts ------------------------------------------------------------
inline constexpr const char* SERVER_ID = "kestrova-anpr";
inline constexpr const char* NO_UVICORN = "Error: uvicorn not installed. Run: pip install uvicorn";
inline constexpr const char* RULE = "============================================================";

void register_pidfile(nb::module_& m);
void register_ports(nb::module_& m);
void register_process(nb::module_& m);
void register_status(nb::module_& m);
void register_spawn(nb::module_& m);
void register_discovery(nb::module_& m);
void register_stop(nb::module_& m);
void register_upgrade(nb::module_& m);

}  // namespace kanpr::server_daemon
