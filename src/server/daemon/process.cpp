// Processes: liveness, command lines, parentage and termination. Signals go
// to the server's process group when it leads one, and to the groups of the
// helpers it started in sessions of their own (a local vision-language
// server), so they end with it.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon.hpp"
#include "kanpr/home.hpp"

namespace kanpr::server_daemon {
namespace {

// A process id as the signal paths accept it: a positive integer. Zero and
// negative ids would address whole process groups.
std::optional<long long> positive_pid(nb::handle pid) {
  if (pid.is_none() || !PyLong_Check(pid.ptr()) || PyBool_Check(pid.ptr())) return std::nullopt;
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(pid.ptr(), &overflow);
  if (overflow != 0 || value <= 0 || value > INT32_MAX) return std::nullopt;
  return value;
}

bool on_linux() { return system_name() == "Linux"; }

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Fields of /proc/<pid>/stat after the command name: state, parent id, ...
std::optional<std::vector<std::string>> proc_stat(long long pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  return split_fields(std::string_view(*stat).substr(close + 1));
}

bool is_zombie(long long pid) {
  if (!on_linux()) return false;
  auto fields = proc_stat(pid);
  return fields && !fields->empty() && (*fields)[0] == "Z";
}

std::optional<long long> parent_pid(long long pid) {
  if (on_linux()) {
    auto fields = proc_stat(pid);
    if (!fields || fields->size() < 2) return std::nullopt;
    return parse_digits((*fields)[1]);
  }
  if (on_windows()) return std::nullopt;
  try {
    ToolRun run = run_tool({"ps", "-o", "ppid=", "-p", std::to_string(pid)});
    auto fields = split_fields(run.out);
    if (run.code == 0 && fields.size() == 1) return parse_digits(fields[0]);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
  }
  return std::nullopt;
}

// `tasklist` prints a rule of "=" runs under its heading; the runs give the
// columns, and the second column is the process id.
bool tasklist_shows(const std::string& out, long long pid) {
  auto lines = split_lines(out);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& rule = lines[i];
    if (rule.find("=") == std::string::npos || rule.find_first_not_of("= ") != std::string::npos)
      continue;
    size_t first_end = rule.find(' ');
    size_t start = rule.find('=', first_end == std::string::npos ? rule.size() : first_end);
    if (start == std::string::npos) return false;
    size_t end = rule.find(' ', start);
    if (end == std::string::npos) end = rule.size();
    for (size_t j = i + 1; j < lines.size(); ++j) {
      if (lines[j].size() <= start) continue;
      auto fields = split_fields(std::string_view(lines[j]).substr(start, end - start));
      if (fields.size() == 1 && parse_digits(fields[0]) == pid) return true;
    }
    return false;
  }
  return false;
}

bool is_process_alive(nb::handle pid_obj) {
  auto pid = positive_pid(pid_obj);
  if (!pid) return false;
  if (on_windows()) {
    ToolRun run = run_tool({"tasklist", "/FI", "PID eq " + std::to_string(*pid)});
    return tasklist_shows(run.out, *pid);
  }
  try {
    mod.attr("os").attr("kill")(*pid, 0);
  } catch (nb::python_error& e) {
    // Permission denied means the process exists (owned by another user).
    if (e.matches(PyExc_PermissionError)) return true;
    if (is_os_error(e)) return false;
    throw;
  }
  // An exited child nobody has reaped yet still answers the null signal.
  return !is_zombie(*pid);
}

// The children of `pid` that lead a process group of their own: helpers a
// server starts in a session of their own (a local vision-language server),
// which the server's group signal does not reach.
std::vector<long long> child_group_leaders(long long pid) {
  std::vector<long long> leaders;
  if (!on_linux()) return leaders;
  std::error_code failed;
  std::filesystem::directory_iterator it("/proc", failed), end;
  for (; !failed && it != end; it.increment(failed)) {
    auto child = parse_digits(it->path().filename().string());
    if (!child) continue;
    auto fields = proc_stat(*child);  // state, parent id, process group id, ...
    if (fields && fields->size() >= 3 && parse_digits((*fields)[1]) == pid &&
        parse_digits((*fields)[2]) == *child)
      leaders.push_back(*child);
  }
  return leaders;
}

// Sends `sig` to the process, or to its process group when it leads one
// (never to the caller's own group). A server of ours takes its helpers'
// groups with it, so none outlives it when it is killed outright.
void send_signal(long long pid, nb::handle sig) {
  nb::object os = mod.attr("os");
  if (nb::hasattr(os, "killpg") && runs_our_server(nb::int_(pid)).value_or(false)) {
    for (long long helper : child_group_leaders(pid)) {
      try {
        os.attr("killpg")(helper, sig);
      } catch (nb::python_error& e) {
        if (!is_os_error(e)) throw;
      }
    }
  }
  if (nb::hasattr(os, "killpg")) {
    long long group = -1;
    try {
      group = nb::cast<long long>(os.attr("getpgid")(pid));
    } catch (nb::python_error& e) {
      if (!is_os_error(e)) throw;
    }
    if (group == pid && group != nb::cast<long long>(os.attr("getpgrp")())) {
      os.attr("killpg")(pid, sig);
      return;
    }
  }
  os.attr("kill")(pid, sig);
}

// Polls the process up to ten times, `pause` seconds apart; true once it is gone.
bool gone_within(long long pid, double pause) {
  for (int i = 0; i < 10; ++i) {
    if (!alive(nb::int_(pid))) return true;
    mod.attr("time").attr("sleep")(pause);
  }
  return false;
}

// Asks the process to end (or kills it at once with `force`), waits, then
// kills it. With `confirm` it waits again and answers whether the process is
// gone: one that is already gone counts as ended; one that may not be
// signalled, or survives, does not. Without `confirm` it returns after the
// last signal, and a failure to signal ends it quietly.
bool terminate(long long pid, bool force, double pause, bool confirm) {
  bool windows = on_windows();
  auto ask = [&](bool hard) {
    if (!windows) return send_signal(pid, mod.attr("signal").attr(hard ? "SIGKILL" : "SIGTERM"));
    std::vector<std::string> argv{"taskkill"};
    if (hard) argv.push_back("/F");
    argv.insert(argv.end(), {"/PID", std::to_string(pid)});
    run_tool(argv);
  };
  try {
    ask(force);
    if (force && !confirm) return true;
    if (gone_within(pid, pause)) return true;
    if (force) return false;
    ask(true);
    if (!confirm) return true;
  } catch (nb::python_error& e) {
    if (!is_os_error(e)) throw;
    if (!confirm || e.matches(PyExc_ProcessLookupError)) return true;
    return !alive(nb::int_(pid));
  }
  return gone_within(pid, pause);
}

bool kill_pid_with_signal(nb::handle pid_obj, nb::handle force) {
  auto pid = positive_pid(pid_obj);
  return pid && terminate(*pid, PyObject_IsTrue(force.ptr()) == 1, 0.5, true);
}

void kill_pid(nb::handle pid_obj) {
  auto pid = positive_pid(pid_obj);
  // The upgrade's kill is one forced `taskkill` on Windows and escalates
  // elsewhere; it does not wait after the last signal.
  if (pid) terminate(*pid, on_windows(), 0.3, false);
}

nb::object process_command_line(nb::handle pid_obj) {
  auto pid = positive_pid(pid_obj);
  if (!pid || on_windows()) return nb::none();
  std::vector<std::string> argv;
  if (on_linux()) {
    auto raw = read_file("/proc/" + std::to_string(*pid) + "/cmdline");
    if (!raw || raw->empty()) return nb::none();
    size_t start = 0;
    while (start < raw->size()) {
      size_t end = raw->find('\0', start);
      if (end == std::string::npos) end = raw->size();
      argv.push_back(raw->substr(start, end - start));
      start = end + 1;
    }
  } else {
    try {
      ToolRun run = run_tool({"ps", "-o", "command=", "-p", std::to_string(*pid)});
      if (run.code != 0) return nb::none();
      argv = split_fields(run.out);
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e)) throw;
      return nb::none();
    }
  }
  nb::list out;
  for (const auto& a : argv)
    out.append(nb::steal(PyUnicode_DecodeFSDefaultAndSize(a.data(), a.size())));
  return out;
}

}  // namespace

bool alive(nb::handle pid) { return nb::cast<bool>(mod.attr("_is_process_alive")(pid)); }

bool kill_with_signal(nb::handle pid, nb::handle force) {
  return PyObject_IsTrue(mod.attr("_kill_pid_with_signal")(pid, force).ptr()) == 1;
}

std::optional<std::vector<std::string>> command_line(nb::handle pid) {
  nb::object argv = mod.attr("_process_command_line")(pid);
  if (argv.is_none()) return std::nullopt;
  std::vector<std::string> out;
  for (auto a : argv) out.push_back(nb::cast<std::string>(a));
  return out;
}

bool shows_our_server(const std::vector<std::string>& argv) {
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "-m" && argv[i + 1] == "kestrova_anpr.server") return true;
  return false;
}

std::optional<bool> runs_our_server(nb::handle pid) {
  auto argv = command_line(pid);
  if (!argv) return std::nullopt;
  return shows_our_server(*argv);
}

std::optional<std::string> option_value(const std::vector<std::string>& argv,
                                        const std::string& name) {
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i] == name && i + 1 < argv.size()) return argv[i + 1];
    if (argv[i].rfind(name + "=", 0) == 0) return argv[i].substr(name.size() + 1);
  }
  return std::nullopt;
}

std::optional<std::string> started_config(nb::handle pid) {
  auto argv = command_line(pid);
  if (!argv) return std::nullopt;
  auto config = option_value(*argv, "--config");
  if (!config || config->empty() || config->front() == '/' || !on_linux()) return config;
  std::error_code failed;
  auto folder = std::filesystem::read_symlink(
      "/proc/" + std::to_string(nb::cast<long long>(pid)) + "/cwd", failed);
  if (failed) return config;
  return (folder / *config).string();
}

std::optional<bool> runs_in_this_home(long long pid) {
  if (!on_linux()) return std::nullopt;
  std::string folder = "/proc/" + std::to_string(pid);
  auto environ = read_file(folder + "/environ");
  if (!environ || environ->empty()) return std::nullopt;
  std::string home, user_home;
  size_t start = 0;
  while (start < environ->size()) {
    size_t end = environ->find('\0', start);
    if (end == std::string::npos) end = environ->size();
    std::string_view entry(environ->data() + start, end - start);
    if (entry.rfind("KESTROVA_ANPR_HOME=", 0) == 0) home = entry.substr(19);
    if (entry.rfind("HOME=", 0) == 0) user_home = entry.substr(5);
    start = end + 1;
  }
  // The rule of the package's home folder, applied to that process's values.
  std::filesystem::path theirs;
  if (!home.empty()) {
    theirs = home;
    if (theirs.is_relative()) {
      std::error_code failed;
      auto cwd = std::filesystem::read_symlink(folder + "/cwd", failed);
      if (failed) return std::nullopt;
      theirs = cwd / theirs;
    }
  } else if (!user_home.empty()) {
    theirs = std::filesystem::path(user_home) / kHomeParent / kHomeName;
  } else {
    return std::nullopt;
  }
  nb::object path = import("os").attr("path");
  nb::object ours = path.attr("realpath")(path.attr("abspath")(anpr_home()));
  return ours.equal(path.attr("realpath")(theirs.string()));
}

bool is_descendant(long long pid, long long ancestor) {
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == ancestor) return true;
    auto parent = parent_pid(pid);
    if (!parent) return false;
    pid = *parent;
  }
  return false;
}

void register_process(nb::module_& m) {
  m.def("_is_process_alive", &is_process_alive, arg("pid"));
  m.def("_kill_pid_with_signal", &kill_pid_with_signal, arg("pid"), nb::arg("force") = false);
  m.def("_kill_pid", &kill_pid, arg("pid"));
  m.def("_process_command_line", &process_command_line, arg("pid"));
}

}  // namespace kanpr::server_daemon
