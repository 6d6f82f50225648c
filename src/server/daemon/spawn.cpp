// Starting servers: in the foreground (this process runs the web server) or
// in the background (a detached child on the package's server entry module,
// watched until it answers its health route with the models loaded).
#include "daemon.hpp"
#include "kanpr/home.hpp"
#include "kanpr/model_names.hpp"
#include "kanpr/model_store.hpp"
#include "kanpr/private_files.hpp"
#include "kanpr/scope.hpp"
#include "kanpr/secrets.hpp"
#include "kanpr/server_health.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_daemon {
namespace {

using namespace nb::literals;

// Pause after the launch before the first liveness check. A child that exits within it, such as
// one whose imports fail, is reported as failing to start rather than as dying during startup.
constexpr double kSettleSeconds = 2.0;
// Limit on the readiness loop in start_daemon. The text of kTimedOut and the start_server
// docstring both repeat "120", so change them together.
constexpr double kReadyLimitSeconds = 120.0;
// Pause between health probes. Each probe can also wait up to its own 3 s timeout, so one loop
// round lasts about 2 to 5 s.
constexpr double kProbePauseSeconds = 2.0;
// How long the web server waits for open requests when asked to stop. A
// live-event stream (a dashboard left open) never ends by itself, so without
// a limit a stop would always end in the kill; this ends well before it.
constexpr double kShutdownGraceSeconds = 3.0;
constexpr const char* kNoUvicorn = "Error: uvicorn not installed. Run: pip install uvicorn";
// The first placeholder takes the port and the second takes PortUse::owner(), which is text
// appended after "in use". The fill order in start_daemon must match.
constexpr const char* kPortTaken =
    "Error: Port {} is already in use{}. Stop that process or choose another port.";
constexpr const char* kFailedToStart = "Error: Server failed to start. Check logs:";
constexpr const char* kStarting = "Starting server (PID: {})...";
constexpr const char* kLoading = "  Loading models";
constexpr const char* kDied = "\nError: Server process died during startup. Check logs:";
constexpr const char* kLogIndented = "  {}";
constexpr const char* kTimedOut =
    "\n  Timeout waiting for models: the server was not ready within 120 s and was stopped.";
constexpr const char* kTimedOutLog = "  Logs:  {}";
constexpr const char* kDone = " done!";
constexpr const char* kMmcOn = " \u00b7 MMC On";
constexpr const char* kReadyLines[] = {"  Dashboard: {}", "  API Docs:  {}/docs",
                                       "  Logs:      {}"};
// The placeholder takes the seconds waited, shown without decimals: 37.4 is printed as "37s".
constexpr const char* kStillLoading = "    ... models loading ({:.0f}s)";
// Indices 0 and 4 are printed as they stand; indices 1 to 3 are filled by start_foreground with
// the URL, the URL and the configured thread count.
constexpr const char* kBanner[] = {"  Kestrova ANPR Server", "  Dashboard: {}",
                                   "  API Docs:  {}/docs", "  Threads:   {}",
                                   "  Press Ctrl+C to stop\n"};
constexpr const char* kAlreadyRunning[] = {"Server already running (PID: {})", "URL: {}"};
constexpr const char* kStartUnderWay =
    "Error: Another server start is under way in this home. Check: kt-anpr server status";
// A store without models fails the start: waiting would not fill it.
constexpr const char* kModelsFailed[] = {
    "\nError: The server could not load its models and was stopped:", "  {}", "  Model store: {}",
    "  {}", "  Logs:  {}"};

// Both helpers look up `time` on the module at each call, so whatever the module binds there
// decides the clock and the pause.
nb::object sleep(double seconds) { return mod.attr("time").attr("sleep")(seconds); }
double now() { return nb::cast<double>(mod.attr("time").attr("time")()); }

// Copies the current os.environ into a new dict for the child. KESTROVA_ANPR_STARTED_BY is set
// only when absent, so a value the caller already set passes through unchanged.
nb::dict launcher_env() {
  nb::dict env;
  nb::object environ = mod.attr("os").attr("environ");
  for (auto key : environ) env[key] = environ[key];
  if (!contains(env, "KESTROVA_ANPR_STARTED_BY")) env["KESTROVA_ANPR_STARTED_BY"] = "sdk-cli";
  return env;
}

// Pairs the Popen object with the log path, so every failure message can point at the file this
// child writes to.
struct Launch {
  nb::object proc;
  nb::object log;
  long long pid() const { return nb::cast<long long>(proc.attr("pid")); }
  // Reaps the child when it has exited, so it is never seen alive afterwards.
  bool running() const { return proc.attr("poll")().is_none() && alive(proc.attr("pid")); }
};

Launch launch(nb::handle host, nb::handle port, nb::handle config_path,
              nb::handle threads = nb::none()) {
  nb::list argv;
  // Runs the same interpreter as this process, so the child imports the same installed package.
  argv.append(mod.attr("sys").attr("executable"));
  for (const char* a : {"-u", "-m", "kestrova_anpr.server", "--host"}) argv.append(a);
  argv.append(host);
  argv.append("--port");
  argv.append(nb::str(port));
  if (truthy(config_path)) {
    argv.append("--config");
    argv.append(config_path);
  }
  if (truthy(threads)) {
    argv.append("--threads");
    argv.append(nb::str(threads));
  }
  // The config folder and its logs folder are created on demand, so a first start in a fresh home
  // works.
  nb::object dir = mod.attr("get_config_dir")();
  dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
  // The log holds every plate read: the owner's alone, like the history.
  nb::object logs = dir.attr("joinpath")("logs");
  private_folder(logs);
  nb::object log = logs.attr("joinpath")("server.log");
  private_file(log);
  nb::object env = mod.attr("_launcher_env")();
  nb::object subprocess = mod.attr("subprocess");
  // The log is opened in append mode, so earlier starts' lines stay. start_daemon records the size
  // before this call and reads only what follows.
  nb::object file = import("builtins").attr("open")(log, "a");
  auto closer = closing(file);  // the child keeps its own copy
  nb::kwargs kw;
  kw["stdout"] = file;
  // Merges stderr into the same file, so tracebacks land beside the server's own lines.
  kw["stderr"] = subprocess.attr("STDOUT");
  kw["env"] = env;
  // The Windows branch only hides the console. On other systems start_new_session makes the child
  // lead its own session and group, so a terminal Ctrl+C does not reach it, and send_signal can
  // end its whole group.
  if (on_windows())
    kw["creationflags"] = 0x08000000;  // no console window
  else
    kw["start_new_session"] = true;
  return {subprocess.attr("Popen")(argv, **kw), log};
}

// The health answer of a probe when it is a map, or None.
nb::object health_answer(nb::handle host, nb::handle port, double timeout) {
  try {
    // Ordinary request failures, such as a refused connection or a timeout, and answers that are
    // not maps both come out as None.
    nb::object answer = get_health(host, port, timeout);
    if (nb::isinstance<nb::dict>(answer)) return answer;
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
  }
  return nb::none();
}

// Readiness counts only when it is our child answering: its process (or a
// descendant) owns the listening socket or, where the port tools show no
// owner, the answer names our server folder and port.
bool answered_by(const Launch& child, nb::handle answer, nb::handle port) {
  // When a port owner is found, only ancestry decides. The listener may be a descendant of the
  // child, and is_descendant walks up at most 64 parents. A foreign process on the port makes this
  // false even if it answers like ours.
  nb::object owner = mod.attr("_find_pid_on_port")(port);
  if (truthy(owner)) return is_descendant(nb::cast<long long>(owner), child.pid());
  if (!is_our_answer(answer)) return false;
  // An answer without "port" passes this check. The ports are compared as text, so 8000 and "8000"
  // match.
  nb::object their_port = answer.attr("get")("port");
  if (!their_port.is_none() && text(their_port) != text(port)) return false;
  return same_home(answer);
}

// The size of the log before the child writes to it, so that only this
// start's lines are read.
long long log_size(nb::handle log) {
  // A log that does not exist yet (a first start) gives 0, so the whole file is read later.
  try {
    return nb::cast<long long>(log.attr("stat")().attr("st_size"));
  } catch (nb::python_error& e) {
    if (!is_os_error(e)) throw;
  }
  return 0;
}

// The model-load error the child logged after `offset`, or nullopt. The
// server logs a failed load before it serves, so the first answer without
// models is when to look.
std::optional<std::string> load_error(nb::handle log, long long offset) {
  std::string marker = server_health::kModelLoadFailed;
  // Keeps the template's text before its placeholder as the search marker. A template without "{}"
  // gives npos, and substr then keeps the whole text.
  marker = marker.substr(0, marker.find("{}"));
  std::string logged;
  try {
    nb::object file = import("builtins").attr("open")(log, "rb");
    auto closer = closing(file);
    // Skips every line written before this launch, so an older start's load error is never
    // reported.
    file.attr("seek")(offset);
    nb::object raw = file.attr("read")();
    // Undecodable bytes are replaced rather than raising, so a garbled line cannot hide the error.
    logged = nb::cast<std::string>(raw.attr("decode")("utf-8", "replace"));
  } catch (nb::python_error& e) {
    if (!is_os_error(e)) throw;
    return std::nullopt;
  }
  // The last occurrence wins when the child logged several failures.
  size_t at = logged.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  size_t start = at + marker.size();
  size_t end = logged.find('\n', start);
  // When the error is on the final line with no newline, npos makes substr read to the end. A
  // trailing '\r' from CRLF lines is then dropped.
  std::string error = logged.substr(start, end == std::string::npos ? end : end - start);
  if (!error.empty() && error.back() == '\r') error.pop_back();
  return error;
}

// The path printed as "Model store" is the home folder, then "models", then the model version
// folder.
nb::object model_store() {
  return import("os").attr("path").attr("join")(anpr_home(), "models", models::kVersion);
}

// Ends a child that will not become ready; nothing is left running untracked.
void end_child(const Launch& child) {
  // Goes through the registered _kill_pid_with_signal. That sends SIGTERM, polls up to ten times
  // 0.5 s apart, then sends SIGKILL and polls again. poll() then reaps the child, and the PID file
  // written at launch is removed.
  mod.attr("_kill_pid_with_signal")(child.pid(), false);
  child.proc.attr("poll")();
  remove_pid_file();
}

// The web server's module; None, after saying so, when it is not installed.
nb::object uvicorn_or_none() {
  try {
    return import("uvicorn");
  } catch (nb::python_error& e) {
    // Only a missing module is reported; any other import failure propagates to the caller.
    if (!e.matches(PyExc_ImportError)) throw;
    say(kNoUvicorn);
  }
  return nb::none();
}

// Order matters. The port is checked before launching. The log offset is taken before the child
// can write. The PID file is written right after the launch, so get_status sees a server that is
// still starting.
bool start_daemon(nb::object host, nb::object port, nb::object config_path, nb::object threads) {
  if (uvicorn_or_none().is_none()) return false;
  PortUse use = port_in_use(host, port);
  if (use.taken) {
    say_fill(kPortTaken, port, use.owner());
    return false;
  }
  nb::object log_dir = mod.attr("get_config_dir")().attr("joinpath")("logs");
  // The path repeats the one launch() builds; the two must stay in step.
  long long log_offset = log_size(log_dir.attr("joinpath")("server.log"));
  Launch child = launch(host, port, config_path, threads);
  nb::object log = child.log;
  write_pid_file(child.pid());
  sleep(kSettleSeconds);
  // Cleared only when the child is both unreaped per poll() and alive per the process checks.
  if (!child.running()) {
    remove_pid_file();
    say(kFailedToStart);
    say_fill(kLogIndented, log);
    return false;
  }
  say_fill(kStarting, child.pid());
  say_part(kLoading);
  double deadline = now() + kReadyLimitSeconds;
  nb::object answer = nb::none();
  // A probe that times out takes 3 s and is followed by a 2 s pause, so about 24 rounds fit in 120
  // s.
  while (now() < deadline) {
    if (!child.running()) {
      say(kDied);
      say_fill(kLogIndented, log);
      remove_pid_file();
      return false;
    }
    answer = health_answer(host, port, 3.0);
    // Answers from any other server on the port are ignored, and the loop keeps waiting for the
    // child itself.
    if (!answer.is_none() && answered_by(child, answer, port)) {
      // Leaves the loop with `answer` still set, which marks success below.
      if (truthy(answer.attr("get")("models_loaded"))) break;
      // At the first answer without models, the log is checked. With no logged load error yet, the
      // loading is taken as still under way and the loop continues.
      if (auto error = load_error(log, log_offset)) {
        end_child(child);
        say(kModelsFailed[0]);
        say_fill(kModelsFailed[1], nb::str(error->c_str()));
        say_fill(kModelsFailed[2], model_store());
        // The library's own text already says how to fill the store when it
        // had nowhere to download from.
        if (error->find(models::kFillStoreHint) == std::string::npos)
          say_fill(kModelsFailed[3], models::kFillStoreHint);
        say_fill(kModelsFailed[4], log);
        return false;
      }
    }
    // Reset on every round that is not ready, so after the loop a non-None answer means ready and
    // None means the deadline passed.
    answer = nb::none();
    say_part(".");
    sleep(kProbePauseSeconds);
  }
  if (answer.is_none()) {
    end_child(child);
    say(kTimedOut);
    say_fill(kTimedOutLog, log);
    return false;
  }
  // If the socket belongs to a descendant rather than the child, the PID file is rewritten to name
  // the process actually listening.
  nb::object listening = mod.attr("_find_pid_on_port")(port);
  if (truthy(listening) && nb::cast<long long>(listening) != child.pid())
    write_pid_file(nb::cast<long long>(listening));
  // "mmc_available" is preferred whenever the key exists, even when its value is false. Otherwise
  // "mmc_enabled" is used, which is None if absent.
  nb::object mmc = contains(answer, "mmc_available") ? answer["mmc_available"]
                                                     : answer.attr("get")("mmc_enabled");
  std::string url = base_url(host, port);
  say(std::string(kDone) + (truthy(mmc) ? kMmcOn : ""));
  say_fill(kReadyLines[0], url);
  say_fill(kReadyLines[1], url);
  say_fill(kReadyLines[2], log);
  return true;
}

// A bare launch: no uvicorn or port check, no PID file and no health wait. It returns the pid if
// the child still runs after the settle pause, else None. A child that fails later is not ended
// here.
nb::object start_daemon_raw(nb::object host, nb::object port, nb::object config_path) {
  Launch child = launch(host, port, config_path);
  sleep(kSettleSeconds);
  return child.running() ? nb::object(nb::int_(child.pid())) : nb::none();
}

// Polls with 5 s requests until models_loaded is true or the timeout passes, printing progress
// after each answer that is not yet ready.
bool wait_for_health(nb::object host, nb::object port, double timeout) {
  double deadline = now() + timeout;
  while (now() < deadline) {
    try {
      nb::object answer = get_health(host, port, 5.0);
      if (truthy(answer.attr("get")("models_loaded"))) return true;
      // Seconds since the call began. With timeout 120 and 100 s left before the deadline, it
      // prints "20s".
      double waited = timeout - (deadline - now());
      say_fill(kStillLoading, waited);
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e)) throw;
    }
    sleep(kProbePauseSeconds);
  }
  return false;
}

// Blocks inside uvicorn.run until the server stops, and returns True after it does.
bool start_foreground(nb::object host, nb::object port, nb::object config) {
  nb::object uvicorn = uvicorn_or_none();
  if (uvicorn.is_none()) return false;
  std::string url = base_url(host, port);
  say(kRule);
  say(kBanner[0]);
  say(kRule);
  say_fill(kBanner[1], url);
  say_fill(kBanner[2], url);
  say_fill(kBanner[3], config["server"]["threads"]);
  say(kRule);
  say(kBanner[4]);
  nb::object environ = mod.attr("os").attr("environ");
  // Set in this process's own environment: a secret-masked JSON copy of the config. default=str
  // turns values JSON cannot encode into strings instead of raising.
  environ["_ANPR_SERVER_CONFIG"] = import("json").attr("dumps")(
      masked_secrets(config), "default"_a = import("builtins").attr("str"));
  environ.attr("setdefault")("KESTROVA_ANPR_STARTED_BY", "sdk-cli");
  nb::object application = import("kestrova_anpr.kestrova_anpr_server_app");
  nb::object app = application.attr("create_app")(config);
  // The grace is read from the module attribute _SHUTDOWN_GRACE, which register_spawn sets from
  // kShutdownGraceSeconds.
  uvicorn.attr("run")(app, "host"_a = host, "port"_a = port,
                      "http"_a = application.attr("_http_protocol"), "log_level"_a = "warning",
                      "access_log"_a = false,
                      "timeout_graceful_shutdown"_a = mod.attr("_SHUTDOWN_GRACE"));
  return true;
}

bool start_server(nb::object host, nb::object port, nb::object daemon, nb::object threads,
                  nb::object config_path) {
  // Falsy overrides (None, 0, empty) keep the configured value. Host and port are then re-read, so
  // they reflect any override.
  nb::object config =
      truthy(config_path) ? mod.attr("load_config")(config_path) : mod.attr("load_config")();
  nb::object server = config["server"];
  if (truthy(host)) server["host"] = host;
  if (truthy(port)) server["port"] = port;
  if (truthy(threads)) server["threads"] = threads;
  host = server["host"];
  port = server["port"];
  // Held until this start has ended: a second start into the same home
  // neither launches a child nor touches the PID file meanwhile.
  nb::object lock = nb::none();
  // Only background starts take the lock; a foreground start never does.
  if (truthy(daemon)) {
    lock = take_start_lock();
    if (lock.is_none()) {
      say(kStartUnderWay);
      return false;
    }
  }
  // Closes the lock on every return after this point, including the "already running" one.
  ScopeExit release([&lock] {
    if (!lock.is_none()) lock.attr("close")();
  });
  // Checked only after the lock is held, so two background starts cannot both see no server and
  // both launch.
  nb::object status = mod.attr("get_status")();
  if (truthy(status["running"])) {
    say_fill(kAlreadyRunning[0], status["pid"]);
    say_fill(kAlreadyRunning[1], status["url"]);
    return false;
  }
  if (!truthy(daemon)) return truthy(mod.attr("_start_foreground")(host, port, config));
  // threads is passed only when truthy, so _start_daemon otherwise keeps its default of None.
  if (truthy(threads))
    return truthy(mod.attr("_start_daemon")(host, port, config_path, "threads"_a = threads));
  return truthy(mod.attr("_start_daemon")(host, port, config_path));
}

}  // namespace

constexpr const char* kStartServerDoc =
    R"(Starts the REST server, in this process or in the background.

The configuration is loaded (from config_path when given) and host, port and
threads, when given, replace its "server" settings. When this home's server
is already running (the PID file's, or the one on the configured port) it
prints so, with that server's address, and starts nothing. A background start
holds the lock "server.lock" beside the PID file until it ends, so a second
start into the same home meanwhile is refused.

In the foreground it prints a banner, builds the application with
create_app(config) and runs it with uvicorn until the server is stopped.
In the background it refuses a port that is already taken, starts a detached
child interpreter on kestrova_anpr.server with its output appended to
"logs/server.log" in the server folder, writes the PID file and waits up to
120 seconds, printing progress, until the server answers that its models are
loaded. A child that dies, cannot load its models (the load error, the model
store and how to fill it are printed) or never becomes ready is ended and
reported.
Either way the server runs with KESTROVA_ANPR_STARTED_BY set ("sdk-cli"
unless already set).

Args:
    host: the address to listen on; None for the configured one.
    port: the port; None for the configured one.
    daemon: True to start in the background and return once it is ready.
    threads: the number of recognition workers; None for the configured one.
    config_path: the YAML configuration file; None for the default one.

Returns:
    True when the server ran (foreground) or became ready (background); False
    when it was already running, another start was under way, uvicorn is
    missing, the port is taken or the background start failed.

Raises:
    ValueError: the configuration's environment overrides are not numbers.
    Exception: what create_app or uvicorn raise in a foreground start.)";

// The underscored names are reached elsewhere through mod.attr at call time, so start_server and
// launch use whatever the module binds under them.
void register_spawn(nb::module_& m) {
  m.attr("_SHUTDOWN_GRACE") = kShutdownGraceSeconds;
  m.def("_launcher_env", &launcher_env);
  m.def("_start_daemon", &start_daemon, arg("host"), arg("port"), arg("config_path") = nb::none(),
        arg("threads") = nb::none());
  m.def("_start_daemon_raw", &start_daemon_raw, arg("host"), arg("port"),
        arg("config_path") = nb::none());
  m.def("_wait_for_health", &wait_for_health, arg("host"), arg("port"), nb::arg("timeout") = 120.0);
  m.def("_start_foreground", &start_foreground, arg("host"), arg("port"), arg("config"));
  m.def("start_server", &start_server,
        nb::sig("def start_server(host: str | None = None, port: int | None = None, daemon: bool "
                "= False, threads: int | None = None, config_path: str | None = None) -> bool"),
        arg("host") = nb::none(), arg("port") = nb::none(), nb::arg("daemon") = false,
        arg("threads") = nb::none(), arg("config_path") = nb::none(), kStartServerDoc);
}

}  // namespace kanpr::server_daemon
