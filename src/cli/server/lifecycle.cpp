// `kt-anpr server`: loads the process manager's entry points on every run and
// hands each sub-command to exactly one of them or to the family's own views.
#include <initializer_list>
#include <string>
#include <utility>

#include "kanpr/pyfmt.hpp"
#include "server/server.hpp"

namespace kanpr::cli {
using namespace nb::literals;

namespace {

// cmd_server imports each of these names before any sub-command runs, even sub-commands that use
// none of them. One failed import therefore turns every sub-command into the missing-dependencies
// message.
constexpr const char* kDaemonNames[] = {
    "start_server",        "stop_server",      "restart_server",
    "get_status",          "upgrade_server",   "get_installed_version",
    "get_running_version", "find_all_servers", "_print_server_table"};

constexpr const char* kMissingDepsText = "Error: Server dependencies not installed: {}";
constexpr const char* kInstallHint = "Install with: pip install kestrova-anpr";
constexpr const char* kNoServersText = "\nNo ANPR servers running.";

// {0} is repr of the host and {1} the host as typed. For example, --host 8080 prints "Invalid
// --host value: '8080'" and suggests "--port 8080".
constexpr std::initializer_list<const char*> kStartHostRefusal = {
    "\n✗ Invalid --host value: {0}",
    "   '{1}' looks like a port number, not a hostname.",
    "   Did you mean: kt-anpr server start --port {1} ?",
    "   Valid --host examples: 127.0.0.1, localhost, 0.0.0.0, 192.168.1.10",
};
// The one-line form used by restart and upgrade.
constexpr const char* kHostRefusal = "\n✗ Invalid --host: {0}. Did you mean --port {1}?";

// Client sub-commands and their handlers, looked up on the module when run.
constexpr std::pair<const char*, const char*> kClientCommands[] = {
    {"detect", "cmd_server_detect"},
    {"health", "cmd_server_health"},
    {"mmc", "cmd_server_mmc"},
    {"region", "cmd_server_region"},
};

// Reads options that some sub-parsers do not define, falling back instead of raising
// AttributeError.
nb::object attr_or(nb::handle args, const char* name, nb::handle fallback) {
  return nb::getattr(args, name, fallback);
}

// A port number typed after --host: digits only once surrounding blanks go.
bool looks_like_port(nb::handle host) {
  // An absent host, as upgrade may pass, is never refused.
  if (host.is_none()) return false;
  nb::object stripped = host.attr("strip")();
  return truthy(stripped) && truthy(stripped.attr("isdigit")());
}

// Prints the refusal lines for a host that looks like a port; true when refused.
bool refuse_host(nb::handle host, std::initializer_list<const char*> lines) {
  if (!looks_like_port(host)) return false;
  nb::object quoted = import("builtins").attr("repr")(host);
  for (const char* line : lines) say(pyfmt::fill(line, quoted, host));
  return true;
}

void list_servers(nb::handle names) {
  // An empty result prints the no-servers line instead of an empty table.
  nb::object servers = names["find_all_servers"]();
  if (!truthy(servers)) {
    say(kNoServersText);
    return;
  }
  names["_print_server_table"](servers);
}

// The sub-command's answer: False for a start or a detection that failed
// (the console then exits with status 1), None otherwise.
nb::object run_arm(const std::string& sub, nb::handle args, nb::handle names) {
  nb::object none = nb::none();
  if (sub == "start") {
    nb::object host = args.attr("host");
    // A refused start answers False, so the console exits with status 1.
    if (refuse_host(host, kStartHostRefusal)) return nb::bool_(false);
    nb::object started = names["start_server"](
        "host"_a = host, "port"_a = args.attr("port"), "daemon"_a = args.attr("daemon"),
        "threads"_a = args.attr("threads"), "config_path"_a = args.attr("config"));
    // The process manager's result is reduced to True or False by its truthiness.
    return nb::bool_(truthy(started));
  } else if (sub == "token") {
    server_token(args);
  } else if (sub == "stop") {
    // Only force is read directly. The targeting options may be absent, and stop_all then defaults
    // to False.
    names["stop_server"]("force"_a = args.attr("force"),
                         "target_port"_a = attr_or(args, "target_port", none),
                         "target_pid"_a = attr_or(args, "target_pid", none),
                         "stop_all"_a = attr_or(args, "stop_all", nb::bool_(false)));
  } else if (sub == "restart") {
    nb::object host = args.attr("host");
    // Unlike start, a refused restart or upgrade answers None, so the refusal does not set a
    // failing exit status.
    if (refuse_host(host, {kHostRefusal})) return none;
    names["restart_server"]("host"_a = host, "port"_a = args.attr("port"),
                            "threads"_a = args.attr("threads"));
  } else if (sub == "upgrade") {
    nb::object host = attr_or(args, "host", none);
    if (refuse_host(host, {kHostRefusal})) return none;
    names["upgrade_server"]("host"_a = host, "port"_a = attr_or(args, "port", none),
                            "pip_args"_a = attr_or(args, "pip_args", none));
  } else if (sub == "status") {
    server_status(names);
  } else if (sub == "list") {
    list_servers(names);
  } else if (sub == "logs") {
    server_logs(args, names["get_config_dir"]);
  } else {
    // A sub-command in neither this table nor the arms above falls through and answers None
    // without printing anything.
    for (const auto& [word, handler] : kClientCommands) {
      if (sub != word) continue;
      nb::object result = mod.attr(handler)(args);
      // Only the exact False object passes through; True or any other value becomes None.
      return result.is(Py_False) ? result : none;
    }
  }
  return none;
}

nb::object cmd_server(nb::handle args) {
  nb::object sub = nb::getattr(args, "server_command", nb::none());
  // A missing or empty server_command prints the family's help instead of running anything.
  if (sub.is_none() || !truthy(sub)) {
    say(mod.attr("_SERVER_HELP"));
    return nb::none();
  }
  nb::dict names;
  try {
    // Names are imported in order, and the first ImportError stops the loop, leaving names partly
    // filled.
    for (const char* name : kDaemonNames) names[name] = import_name(kDaemonModule, name);
    names["get_config_dir"] = import_name(kConfigModule, "get_config_dir");
  } catch (nb::python_error& err) {
    // Only ImportError and its subclasses, such as ModuleNotFoundError, get the install hint; any
    // other failure propagates.
    if (!err.matches(PyExc_ImportError)) throw;
    say(pyfmt::fill(kMissingDepsText, err.value()));
    say(kInstallHint);
    return nb::none();
  }
  // The sub-command is compared as text, so str(sub) is what selects the arm.
  return run_arm(nb::cast<std::string>(nb::str(sub)), args, names);
}

}  // namespace

constexpr const char* kCmdServerDoc =
    R"(The server command family: hands args.server_command to its handler.

"start", "stop", "restart", "upgrade" and "list" call the process manager
(start_server, stop_server, restart_server, upgrade_server,
find_all_servers); "status", "token" and "logs" report on the local server;
"detect", "health", "mmc" and "region" talk to a running server over HTTP.
A --host that looks like a port number is refused with a hint. Without a
sub-command the family's help is printed; when the server's dependencies
cannot be imported, an install hint.

Args:
    args: the parsed options: server_command and that sub-command's options
        (host, port, daemon, threads, config, force, target_port,
        target_pid, stop_all, pip_args, ...).)";

void register_server_commands(nb::module_& m) {
  m.def("cmd_server", &cmd_server, nb::sig("def cmd_server(args: argparse.Namespace) -> None"),
        "args"_a.none(), kCmdServerDoc);
}

}  // namespace kanpr::cli
