// Every server of this system listening on this machine, which of them is the
// current configuration's, and the console table of them.
#include "daemon.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_daemon {
namespace {

// Python floor division through the number protocol, so a float uptime gives a float quotient
// (7385.5 // 3600 is 2.0); a failed division leaves an invalid handle that whole() turns back into
// the pending Python error.
nb::object floor_div(nb::handle a, long b) {
  return nb::steal(PyNumber_FloorDivide(a.ptr(), nb::int_(b).ptr()));
}
nb::object modulo(nb::handle a, long b) {
  return nb::steal(PyNumber_Remainder(a.ptr(), nb::int_(b).ptr()));
}
// int() truncates the quotient, so 2.0 prints as "2" and not "2.0".
std::string whole(nb::handle value) {
  if (!value.is_valid()) throw nb::python_error();
  return text(nb::int_(value));
}

// Compares with Python's own "<", so int and float seconds both work; a comparison that fails
// raises its Python error.
std::string fmt_uptime(nb::object seconds) {
  auto below = [&](long limit) {
    int r = PyObject_RichCompareBool(seconds.ptr(), nb::int_(limit).ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r == 1;
  };
  // Below a minute, rounded to whole seconds: 59.6 gives "60s", because ".0f" rounds.
  if (below(60)) return pyfmt::format(seconds, ".0f") + "s";
  // Whole minutes, rounded: 3599 seconds is 59.98 minutes and gives "60m".
  if (below(3600))
    return pyfmt::format(nb::steal(PyNumber_TrueDivide(seconds.ptr(), nb::int_(60).ptr())), ".0f") +
           "m";
  // A zero smaller unit is dropped: 7200 gives "2h", while 7385 gives "2h 3m" (7385 // 3600 = 2,
  // 7385 % 3600 = 185, 185 // 60 = 3).
  auto pair = [](const std::string& big, const char* big_unit, const std::string& small,
                 const char* small_unit) {
    return small == "0" ? big + big_unit : big + big_unit + " " + small + small_unit;
  };
  if (below(86400))
    return pair(whole(floor_div(seconds, 3600)), "h", whole(floor_div(modulo(seconds, 3600), 60)),
                "m");
  // From a day on, days and leftover hours: 100000 gives "1d 3h" (100000 % 86400 = 13600, 13600 //
  // 3600 = 3).
  return pair(whole(floor_div(seconds, 86400)), "d", whole(floor_div(modulo(seconds, 86400), 3600)),
              "h");
}

// The PID file is read once. When it holds an id, "ours" means that id; when it holds none (or 0),
// the configured port decides. Helpers are looked up through the module, so they can be replaced.
nb::list find_all_servers(nb::object host) {
  nb::object our_pid = mod.attr("_read_our_pid")();
  nb::object port_of_config = configured_port();
  bool by_pid = truthy(our_pid);
  nb::list found;
  for (auto item : mod.attr("_list_listening_ports")()) {
    nb::object port = item[0], pid = item[1];
    nb::object health = mod.attr("_query_health")(port, host);
    if (!is_our_answer(health)) continue;
    nb::object get = health.attr("get");
    // A server that reports no uptime counts as 0 seconds, which gives "0s".
    nb::object uptime = get("uptime", 0);
    nb::dict record;
    record["pid"] = pid;
    record["port"] = port;
    record["version"] = get("version", "?");
    record["uptime"] = uptime;
    record["uptime_str"] = mod.attr("_fmt_uptime")(uptime);
    // A server of another home is never ours, whatever our records say.
    bool ours = by_pid ? pid.equal(our_pid) : port.equal(port_of_config);
    // same_home also accepts an answer that names no folder, so a public answer does not
    // disqualify the server.
    record["ours"] = nb::bool_(ours && same_home(health));
    found.append(record);
  }
  return found;
}

// Columns of the server table: number, PID, port, version, uptime. Values are
// padded as text, so a version longer than its column pushes the rest right.
constexpr const char* kTableRow = "  {!s:<3} {!s:<8} {!s:<7} {!s:<10} {!s:<10}";
// In the same order as the columns of kTableRow.
constexpr const char* kTitles[] = {"#", "PID", "Port", "Version", "Uptime"};
constexpr const char* kCurrentMark = "* (current)";
constexpr const char* kSummary = "\n{} ANPR server(s) running.{}";
constexpr const char* kSummaryMark = " * = matches current config.";

// Rows are numbered from 1. The current mark goes after the padded row, so it sits beyond the
// uptime column.
void print_server_table(nb::object servers) {
  say("");
  say_fill(kTableRow, kTitles[0], kTitles[1], kTitles[2], kTitles[3], kTitles[4]);
  long number = 0;
  bool any_ours = false;
  for (auto server : servers) {
    bool ours = truthy(server["ours"]);
    any_ours = any_ours || ours;
    say(text(pyfmt::fill(kTableRow, ++number, server["pid"], server["port"], server["version"],
                         server["uptime_str"])) +
        " " + (ours ? kCurrentMark : ""));
  }
  // For example, two servers with one marked print "2 ANPR server(s) running. * = matches current
  // config."
  say_fill(kSummary, nb::len(servers), any_ours ? kSummaryMark : "");
}

}  // namespace

constexpr const char* kFindAllServersDoc = R"(Every server of this system listening on this machine.

Each listening TCP port that the port tools (ss, netstat or lsof; netstat on
Windows) list is asked GET /api/health; the ports whose answer names this
system are kept. Prints nothing.

Args:
    host: the address the health requests go to.

Returns:
    One dict per server, in the port tools' order: "pid", "port", "version"
    ("?" when not reported), "uptime" (seconds), "uptime_str" (as "5m",
    "2h 3m" or "1d 4h") and "ours" (True for the PID file's server or, without
    a PID file, the server on the configured port; never for a server whose
    answer names another home's server folder).)";

void register_discovery(nb::module_& m) {
  m.def("_fmt_uptime", &fmt_uptime, nb::arg("seconds"));
  m.def("find_all_servers", &find_all_servers,
        nb::sig("def find_all_servers(host: str = '127.0.0.1') -> list[dict[str, typing.Any]]"),
        nb::arg("host") = kDefaultHost, kFindAllServersDoc);
  m.def("_print_server_table", &print_server_table, nb::arg("servers"));
}

}  // namespace kanpr::server_daemon
