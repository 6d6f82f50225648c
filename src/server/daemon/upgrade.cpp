// Restart, and the upgrade that installs the new package while the old server
// serves, proves it on a trial server, then swaps the servers.
#include "daemon.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_daemon {
namespace {

using namespace nb::literals;

// Printed after each failure before step 4, since until then the old server has not been touched.
constexpr const char* kUnchanged = "  Old server unchanged \u2014 no downtime.";
constexpr const char* kTitle = "  Kestrova ANPR Server \u2014 Seamless Upgrade";
constexpr const char* kInstalled = "  Installed version:  {}";
constexpr const char* kRunning = "  Running version:    {} (PID: {})";
constexpr const char* kStaysLive = "  Old server stays live during upgrade";
constexpr const char* kNotRunning = "  Running version:    (not running)";
constexpr const char* kGpu = "  GPU backend:        {} (will restore after upgrade)";
constexpr const char* kStep1 = "\n[1/5] Upgrading package (old server still serving)...";
constexpr const char* kPipFailed = "  pip upgrade FAILED (exit code {})";
constexpr const char* kPipError = "    {}";
constexpr const char* kRestoring = "  Restoring GPU backend ({})...";
constexpr const char* kRestored = "  \u2705 {} restored";
constexpr const char* kRestoreFailed =
    "  \u26a0\ufe0f  Failed to restore {}. Run: kt-anpr gpu-setup cuda";
constexpr const char* kAlreadyLatest = "  Already at latest version ({})";
constexpr const char* kUpgraded = "  Upgraded: {} -> {}";
// Printed in order when no server ran, each line through say_fill with the new version, which only
// the fourth line shows.
constexpr const char* kSkipped[] = {"\n[2/5] Server was not running \u2014 skip seamless swap",
                                    "[3/5] Skip", "[4/5] Skip", "[5/5] Package upgraded to {}",
                                    "  Start with: kt-anpr server start --daemon"};
constexpr const char* kStep2 = "[2/5] Starting new server on temp port {} (old still on {})...";
constexpr const char* kTrialPortTaken = "  Temp port {} is already in use{}.";
constexpr const char* kTrialFailed = "  Failed to start new server on temp port.";
constexpr const char* kStep3 = "[3/5] Waiting for new server to load models...";
constexpr const char* kTrialUnhealthy = "  New server failed health check. Killing it.";
constexpr const char* kTrialHealthy = "  New server healthy! (version: {})";
constexpr const char* kStep4 = "[4/5] Swapping: kill old (PID {}), restart new on port {}...";
constexpr const char* kCritical[] = {"  CRITICAL: Failed to start on real port after swap!",
                                     "  Try manually: kt-anpr server start --daemon"};
constexpr const char* kStep5 = "[5/5] Verifying on port {}...";
constexpr const char* kLive = "  Server live! Version: {}";
constexpr const char* kVerified =
    "  Upgrade verified \u2014 the server was down only between the stop and the restart.";
constexpr const char* kMismatch = "  Version mismatch (expected {}, got {})";
constexpr const char* kNotResponding[] = {
    "  Server not responding yet (may still be loading models).", "  Check: kt-anpr server status"};

// Runs pip as a module of this interpreter, so it acts on the environment this code runs in; the
// result comes back unchecked, with output captured as text.
nb::object pip(const std::vector<nb::object>& words) {
  nb::list argv;
  argv.append(mod.attr("sys").attr("executable"));
  argv.append("-m");
  argv.append("pip");
  for (const auto& w : words) argv.append(w);
  return mod.attr("subprocess").attr("run")(argv, "capture_output"_a = true, "text"_a = true);
}

std::vector<nb::object> words(std::initializer_list<const char*> list) {
  std::vector<nb::object> out;
  for (const char* w : list) out.push_back(nb::str(w));
  return out;
}

// "onnxruntime-gpu" or "onnxruntime-directml" when one is installed; None otherwise.
nb::object gpu_build() {
  // Scans every installed distribution by lower-cased name; when both builds are present, the CUDA
  // one is reported.
  try {
    bool gpu = false, dml = false;
    for (auto dist : import("importlib.metadata").attr("distributions")()) {
      std::string name = nb::cast<std::string>(dist.attr("metadata")["Name"].attr("lower")());
      gpu = gpu || name == "onnxruntime-gpu";
      dml = dml || name == "onnxruntime-directml";
    }
    if (gpu) return nb::str("onnxruntime-gpu");
    if (dml) return nb::str("onnxruntime-directml");
  } catch (nb::python_error& e) {
    // Only errors that is_ordinary_error accepts are swallowed, leaving None; any other
    // propagates.
    if (!is_ordinary_error(e)) throw;
  }
  return nb::none();
}

// Reloads the version module so the text comes from the files just installed rather than from the
// copy imported earlier; an ordinary error gives "unknown".
nb::object reloaded_version() {
  try {
    nb::object importlib = import("importlib");
    nb::object module = importlib.attr("import_module")("kestrova_anpr._version");
    return nb::str(importlib.attr("reload")(module).attr("__version__"));
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
  }
  return nb::str("unknown");
}

// Removes plain onnxruntime, ignoring the outcome, then force-reinstalls the named build; only the
// reinstall's exit status picks the message.
void restore_gpu_build(nb::handle name) {
  say_fill(kRestoring, name);
  pip(words({"uninstall", "onnxruntime", "-y"}));
  nb::object done = pip({nb::str("install"), nb::str("--force-reinstall"), nb::borrow(name)});
  say_fill(nb::cast<int>(done.attr("returncode")) == 0 ? kRestored : kRestoreFailed, name);
}

// The installer's failure: its status and the last five lines it wrote.
void report_pip_failure(nb::handle done) {
  say_fill(kPipFailed, done.attr("returncode"));
  std::string err = nb::cast<std::string>(done.attr("stderr").attr("strip")());
  if (!err.empty()) {
    auto lines = split_lines(err);
    for (size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i)
      say_fill(kPipError, lines[i]);
  }
  say(kUnchanged);
}

// The server an upgrade acts on and what it found before installing.
struct Upgrade {
  // trial_port is always port + 1, where the new version is tried beside the old one.
  nb::object host, port, trial_port;
  nb::object installed;  // the package's version before the upgrade
  bool running;          // a server of this home was running
  nb::object old_pid;
};

// Reads the installed version and the status before pip runs, so both describe the old package and
// server. A falsy host or port, such as None or 0, falls back to the configuration, then to the
// defaults; port 8000 puts the trial on 8001.
Upgrade survey(nb::object host, nb::object port) {
  nb::object installed = nb::str(mod.attr("get_installed_version")());
  nb::object status = mod.attr("get_status")();
  bool running = truthy(status["running"]);
  nb::object old_pid = status.attr("get")("pid");
  nb::object server = mod.attr("load_config")()["server"];
  if (!truthy(host)) host = server.attr("get")("host", kDefaultHost);
  if (!truthy(port)) port = server.attr("get")("port", kDefaultPort);
  // The braced values follow the field order host, port, trial_port, installed, running, old_pid.
  return {host, port, port + nb::int_(1), installed, running, old_pid};
}

void print_banner(const Upgrade& up) {
  say(kRule);
  say(kTitle);
  say(kRule);
  say_fill(kInstalled, up.installed);
  if (up.running) {
    // The running version is asked of the server itself and can differ from the installed one.
    say_fill(kRunning, mod.attr("get_running_version")(), up.old_pid);
    say(kStaysLive);
  } else {
    say(kNotRunning);
  }
}

// Step 1: installs the new package while the old server serves, keeping a GPU
// build of the runtime. The version now installed, or nullopt when the
// installer failed.
std::optional<nb::object> install_package(const Upgrade& up, nb::handle pip_args) {
  // The GPU build is detected before pip runs, so it can be put back after the upgrade.
  nb::object gpu = gpu_build();
  if (!gpu.is_none()) say_fill(kGpu, gpu);
  say(kStep1);
  std::vector<nb::object> install = words({"install", "--upgrade", "kestrova-anpr"});
  // Extra arguments are used only when given as non-empty text; they are split on white space and
  // appended after the package name, so "--pre -q" adds "--pre" and "-q".
  if (nb::isinstance<nb::str>(pip_args) && truthy(pip_args))
    for (auto w : pip_args.attr("split")()) install.push_back(nb::borrow(w));
  nb::object done = pip(install);
  if (nb::cast<int>(done.attr("returncode")) != 0) {
    report_pip_failure(done);
    return std::nullopt;
  }
  // The GPU build is restored only after a successful install; a failed restore is reported but
  // does not fail the upgrade.
  if (!gpu.is_none()) restore_gpu_build(gpu);
  nb::object fresh = reloaded_version();
  // Versions compare as text, so an unchanged string prints the already-latest line.
  if (fresh.equal(up.installed))
    say_fill(kAlreadyLatest, fresh);
  else
    say_fill(kUpgraded, up.installed, fresh);
  return fresh;
}

// Steps 2 and 3: a trial server of the new version on the port above,
// healthy, or nothing (the old server untouched). Its process id.
nb::object start_trial(const Upgrade& up) {
  // The trial port is checked first, so a process already there is named and left alone rather
  // than clashing with the trial server.
  say_fill(kStep2, up.trial_port, up.port);
  PortUse use = port_in_use(up.host, up.trial_port);
  if (use.taken) {
    say_fill(kTrialPortTaken, up.trial_port, use.owner());
    say(kUnchanged);
    return nb::none();
  }
  nb::object trial = mod.attr("_start_daemon_raw")(up.host, up.trial_port);
  if (!truthy(trial)) {
    say(kTrialFailed);
    say(kUnchanged);
    return nb::none();
  }
  say(kStep3);
  // On a failed health wait the trial is killed, so a failed trial leaves only the old server
  // running.
  if (!truthy(mod.attr("_wait_for_health")(up.host, up.trial_port, "timeout"_a = 120))) {
    say(kTrialUnhealthy);
    mod.attr("_kill_pid")(trial);
    say(kUnchanged);
    return nb::none();
  }
  say_fill(kTrialHealthy, mod.attr("_query_version")(up.host, up.trial_port));
  return trial;
}

// Step 4: ends the trial and the old server and starts the new version on
// the port, with the configuration file the old one was given.
bool swap_servers(const Upgrade& up, nb::handle trial) {
  // Read before anything is killed, since the configuration file is looked up from the old
  // server's process id.
  std::optional<std::string> config = started_config(up.old_pid);
  say_fill(kStep4, up.old_pid, up.port);
  // The trial goes first, then the old server; from here until the new start succeeds, nothing
  // serves on the port.
  mod.attr("_kill_pid")(trial);
  mod.attr("_kill_pid")(up.old_pid);
  remove_pid_file();
  // Waits up to 10 × 0.3 = 3 s for the old process to end so the port is free; the start is tried
  // even if it has not ended.
  for (int i = 0; i < 10 && alive(up.old_pid); ++i) mod.attr("time").attr("sleep")(0.3);
  // Without a recorded configuration file, the new server is started without one.
  nb::object started = config ? mod.attr("_start_daemon")(up.host, up.port, *config)
                              : mod.attr("_start_daemon")(up.host, up.port);
  if (truthy(started)) return true;
  for (const char* line : kCritical) say(line);
  return false;
}

// Step 5: the server on the port answers with the version installed.
void verify(const Upgrade& up, nb::handle fresh) {
  say_fill(kStep5, up.port);
  // Waits up to 120 for health; a version mismatch or no answer is only printed and never changes
  // the upgrade's result.
  if (truthy(mod.attr("_wait_for_health")(up.host, up.port, "timeout"_a = 120))) {
    nb::object final_version = nb::str(mod.attr("_query_version")(up.host, up.port));
    say_fill(kLive, final_version);
    if (final_version.equal(fresh))
      say(kVerified);
    else
      say_fill(kMismatch, fresh, final_version);
  } else {
    for (const char* line : kNotResponding) say(line);
  }
}

// Order matters: the survey runs before pip so it sees the old version and server. Install, trial,
// swap and verify follow, and a failure in any stage but verify stops the rest.
bool upgrade_server(nb::object host, nb::object port, nb::object pip_args) {
  Upgrade up = survey(host, port);
  print_banner(up);
  std::optional<nb::object> fresh = install_package(up, pip_args);
  if (!fresh) return false;
  if (!up.running) {
    for (const char* line : kSkipped) say_fill(line, *fresh);
    say(kRule);
    return true;
  }
  nb::object trial = start_trial(up);
  // Short-circuits, so the swap runs only once a healthy trial exists.
  if (trial.is_none() || !swap_servers(up, trial)) return false;
  verify(up, *fresh);
  say(kRule);
  return true;
}

// The worker count a running server reports (its full health answer), else
// the one its command line asked for; None when neither says.
nb::object running_threads(nb::handle pid, nb::handle host, nb::handle port) {
  // The health answer's threads win when truthy, so 0 falls through; otherwise a command-line
  // --threads value of 4 gives 4, and an unparsable value gives None.
  nb::object answer = mod.attr("_query_health")(port, probe_host(host));
  if (is_our_answer(answer)) {
    nb::object threads = answer.attr("get")("threads");
    if (truthy(threads)) return threads;
  }
  if (auto argv = command_line(pid)) {
    auto asked = option_value(*argv, "--threads");
    if (auto count = asked ? parse_digits(*asked) : std::nullopt) return nb::int_(*count);
  }
  return nb::none();
}

// A restart serves where the server served: the host, port and worker count
// not given are this home's running server's, so that a server bound beyond
// this machine stays reachable. Given ones win; without a running server the
// configuration's apply.
void keep_running_settings(nb::kwargs& kwargs) {
  // A key counts as given only when it is present and truthy, so None asks for the running
  // server's value.
  constexpr const char* kKept[] = {"host", "port", "threads"};
  bool all_given = true;
  for (const char* key : kKept)
    all_given = all_given && contains(kwargs, key) && truthy(kwargs[key]);
  if (all_given) return;
  nb::object status = mod.attr("get_status")();
  // Without a running server, kwargs stay as they are and start_server uses the configuration.
  if (!truthy(status["running"])) return;
  nb::dict running;
  running["host"] = status["host"];
  running["port"] = status["port"];
  running["threads"] = running_threads(status["pid"], status["host"], status["port"]);
  for (const char* key : kKept) {
    if (contains(kwargs, key) && truthy(kwargs[key])) continue;
    if (truthy(running[key])) kwargs[key] = running[key];
  }
}

nb::object restart_server(nb::kwargs kwargs) {
  // daemon is set to True below, so a caller's own daemon would clash; the error matches the one
  // Python gives for a repeated keyword.
  if (contains(kwargs, "daemon"))
    raise(PyExc_TypeError, "start_server() got multiple values for keyword argument 'daemon'");
  // Runs before stop_server, while the old server's status and health answer can still be read.
  keep_running_settings(kwargs);
  // Stops politely with no target; the result is not checked, so the start follows even when the
  // stop failed, after a one-second pause.
  mod.attr("stop_server")();
  mod.attr("time").attr("sleep")(1.0);
  kwargs["daemon"] = true;
  return mod.attr("start_server")(**kwargs);
}

}  // namespace

constexpr const char* kUpgradeServerDoc =
    R"(Upgrades the package and swaps the running server for the new version.

Runs "pip install --upgrade kestrova-anpr" (keeping a GPU build of the
inference runtime), printing each step. When a server of the current
configuration runs, a trial server of the new version is started on port + 1
and, once healthy, the old server is stopped and a new one started on the
port with the configuration file the old one was given; the old server keeps
serving until then. Without a running server only the package is upgraded.

Args:
    host: the server's address; None for the configured one.
    port: the server's port; None for the configured one.
    pip_args: extra installer arguments, one text split on white space.

Returns:
    True when the package was upgraded and, if a server ran, the new one was
    started; False when the installer failed, port + 1 is taken, the trial
    server could not start or become healthy (the old one then keeps
    running), or the final start failed.)";

constexpr const char* kRestartServerDoc =
    R"(Stops the current configuration's server and starts it in the background.

Calls stop_server(), waits one second, then start_server(daemon=True,
**kwargs). Of host, port and threads, those not given (or None) are taken
from this home's running server (its status record and health answer), so
the restarted server listens where the old one did with as many workers;
without a running server the configuration's apply.

Args:
    **kwargs: start_server's arguments other than daemon.

Returns:
    What start_server returns.

Raises:
    TypeError: kwargs holds "daemon".)";

// upgrade_server and restart_server are the only names this file exposes; everything above stays
// in the anonymous namespace.
void register_upgrade(nb::module_& m) {
  m.def("upgrade_server", &upgrade_server,
        nb::sig("def upgrade_server(host: str | None = None, port: int | None = None, pip_args: "
                "str | None = None) -> bool"),
        arg("host") = nb::none(), arg("port") = nb::none(), arg("pip_args") = nb::none(),
        kUpgradeServerDoc);
  m.def("restart_server", &restart_server,
        nb::sig("def restart_server(**kwargs: typing.Any) -> bool"), kRestartServerDoc);
}

}  // namespace kanpr::server_daemon
