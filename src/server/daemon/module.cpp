// kestrova_anpr_server_daemon: the server process manager. Loading binds the
// modules and configuration functions it uses; it reads, writes and starts
// nothing.
#include <nanobind/nanobind.h>

#include "daemon.hpp"
#include "kanpr/console.hpp"

namespace kanpr::server_daemon {

// Bound in NB_MODULE before any register call, because every lookup through it needs the module
// object.
ModuleRef mod;

// Goes through builtins.print, so a replaced sys.stdout or print sees the line. The explicit size
// keeps any text after an embedded NUL.
void say(const std::string& line) {
  import("builtins").attr("print")(nb::str(line.data(), line.size()));
}

void say_part(const std::string& text) {
  using namespace nb::literals;
  import("builtins")
      .attr("print")(nb::str(text.data(), text.size()), "end"_a = "", "flush"_a = true);
}

// Looked up through the module's "platform" attribute, so replacing that attribute changes
// on_windows() too.
std::string system_name() { return text(mod.attr("platform").attr("system")()); }

constexpr const char* kModuleDoc =
    R"(Server process management: start, find, stop, restart and upgrade servers.

start_server runs the REST server in this process or as a background child
that it waits for; the PID file (get_pid_file) remembers that child.
get_status, get_running_version and get_installed_version report on the
configured server and the package; find_all_servers lists every server of
this system on this machine by its listening port; stop_server,
restart_server and upgrade_server act on them. The actions print what they
do, as the console's server commands show it.)";

}  // namespace kanpr::server_daemon

NB_MODULE(kestrova_anpr_server_daemon, m) {
  using namespace kanpr::server_daemon;
  // Must come first: the registered functions and their lookups all go through mod.
  mod.bind(m);
  m.doc() = kModuleDoc;
  // Stored as module attributes so that lookups through mod find them and tests can replace them.
  for (const char* name : {"os", "sys", "signal", "platform", "subprocess", "time"})
    m.attr(name) = kanpr::import(name);
  m.attr("Path") = kanpr::import("pathlib").attr("Path");
  kanpr::setup_windows_console();
  // If this import fails, loading the module fails. The two functions are kept as attributes so
  // they can be replaced like the rest.
  nb::object config = kanpr::import("kestrova_anpr.kestrova_anpr_server_config");
  m.attr("get_config_dir") = config.attr("get_config_dir");
  m.attr("load_config") = config.attr("load_config");
  register_pidfile(m);
  register_ports(m);
  register_process(m);
  register_health(m);
  register_status(m);
  register_spawn(m);
  register_discovery(m);
  register_stop(m);
  register_upgrade(m);
  register_home(m);
}
