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

// --- outside tools and their output (tool_output.cpp) ----------------------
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

// --- addresses and health probes (health.cpp) -----------------------------
// "http://{host}:{port}", an IPv6 host in brackets.
std::string base_url(nb::handle host, nb::handle port);
// GET "/api/health" on host:port, parsed JSON; raises on any failure (no
// connection, time-out, status outside 2xx, a body that is not JSON).
nb::object get_health(nb::handle host, nb::handle port, double timeout);
// The address at which a server bound to `host` is reached from here: the
// loopback for a wildcard or empty host, the host itself (unbracketed)
// otherwise.
std::string probe_host(nb::handle host);
// Whether a health answer is a server of this system's: a map whose
// "server_id" is ours.
bool is_our_answer(nb::handle answer);

// --- ports (ports.cpp) --------------------------------------------------------
// Whether anything accepts connections on the port (or the port tools name a
// listener); the listener's id when known.
struct PortUse {
  bool taken;
  nb::object pid;  // None when unknown
  // " (PID {pid})" when the listener is known, else empty: for the refusals.
  nb::str owner() const;
};
PortUse port_in_use(nb::handle host, nb::handle port);
// Where a server listens when its configuration does not say.
inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr long kDefaultPort = 8000;
// The "server" section's port of the configuration, kDefaultPort when it
// names none.
nb::object configured_port();

// --- PID file (pidfile.cpp) -----------------------------------------------
enum class PidRead { Missing, Bad, Ok };
struct RecordedPid {
  PidRead state;
  long long pid;
};
RecordedPid read_pid_file();
void remove_pid_file();
void write_pid_file(long long pid);
// The lock file "server.lock" beside the PID file, opened and locked for
// this process alone (close it to release), or None while another process
// holds it. The system releases it when its holder ends, so a start that
// crashed never leaves the home locked.
nb::object take_start_lock();

// --- processes (process.cpp) ----------------------------------------------
bool alive(nb::handle pid);  // _is_process_alive through the module
// The process's argument list, or nullopt where it cannot be read.
std::optional<std::vector<std::string>> command_line(nb::handle pid);
// Whether the process's command line shows our server entry module; nullopt
// where the command line cannot be read.
std::optional<bool> runs_our_server(nb::handle pid);
bool shows_our_server(const std::vector<std::string>& argv);
// The value of `name` ("--port") in an argument list, as "--port 8000" or
// "--port=8000"; nullopt when absent.
std::optional<std::string> option_value(const std::vector<std::string>& argv,
                                        const std::string& name);
// The configuration file a running server was started with ("--config"), if
// any; a relative path is taken from that process's working folder where it
// can be read, so that it still names the same file from here.
std::optional<std::string> started_config(nb::handle pid);
// Whether a process works in this home, by the home folder its environment
// names (KESTROVA_ANPR_HOME, else its user's ~/.kestrova/anpr); nullopt where
// the environment cannot be read (other systems, another user's process).
std::optional<bool> runs_in_this_home(long long pid);
bool is_descendant(long long pid, long long ancestor);
// _kill_pid_with_signal through the module: true when the process ended.
bool kill_with_signal(nb::handle pid, nb::handle force);

// --- this home's servers (home.cpp) ----------------------------------------
// Whether a health answer comes from a server of this home: its server
// folder is ours, or it does not say (a public answer).
bool same_home(nb::handle answer);
// What a live process is to this home. A process id in a PID file may have
// been reused by any process since the record was written, also by a server
// of another home.
// Unsure: a server of ours whose home cannot be told (not answering yet, or
// answering publicly, and its environment unreadable) on a port other than
// this home's configured one.
enum class Owner { Ours, NotAServer, OtherHome, Unsure };
struct Judged {
  Owner owner;
  nb::object host, port;  // where it serves (None when unknown)
  bool answering;         // it answers its health route there
  // It serves as this home's server: answering, and neither another home's
  // nor no server of ours. Enough to take its address; signalling it asks
  // for more (Ours, as stop does).
  bool serves_here() const;
};
Judged judge_process(long long pid);
// The running server (answering) that this home's PID file records.
struct HomeServer {
  long long pid;
  nb::object host, port;
};
std::optional<HomeServer> recorded_home_server();

// --- shared texts ------------------------------------------------------------
// The banners' rule, above and below their titles (spawn.cpp, upgrade.cpp).
inline constexpr const char* kRule = "============================================================";

void register_pidfile(nb::module_& m);
void register_ports(nb::module_& m);
void register_process(nb::module_& m);
void register_health(nb::module_& m);
void register_status(nb::module_& m);
void register_spawn(nb::module_& m);
void register_discovery(nb::module_& m);
void register_stop(nb::module_& m);
void register_upgrade(nb::module_& m);
void register_home(nb::module_& m);

}  // namespace kanpr::server_daemon
