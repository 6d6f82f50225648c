// HealthMonitor: a background thread that checks, every `interval` seconds,
// that the state holds both engines, and reloads them after `max_failures`
// failed checks in a row; `check` is also the on-demand health report.
#include "kanpr/pyfmt.hpp"
#include "kanpr/scope.hpp"
#include "kanpr/truth.hpp"
#include "state.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kThreadName = "health-monitor";
constexpr const char* kStarted = "Health monitor started (interval={}s, max_failures={})";
constexpr const char* kCheckFailed = "Health check failed ({}/{}): model={}";
constexpr const char* kMaxFailures = "Max failures reached -- attempting model reload...";
constexpr const char* kRecovered = "Health recovered";
constexpr const char* kReloadOk = "Model reload successful";
constexpr const char* kReloadFailed = "Model reload failed -- will retry next interval";
constexpr const char* kReloadException = "Model reload exception: {}";
constexpr const char* kReloadError = "Model reload error: {}";
// stop() joins for at most this many seconds. The thread is a daemon, so if it has not finished by
// then, stop() returns anyway and the thread does not hold up process exit.
constexpr double kStopWaitSeconds = 5.0;

// Every field is a Python object so that Python can read and replace it through def_rw.
// _stop_event is shared between stop() and the checking loop; _thread stays None until start().
struct HealthMonitor {
  nb::object config, interval, max_failures, consecutive_failures, _stop_event, _thread;
};

void log_failure(const char* text, const nb::python_error& e, const char* level) {
  log(pyfmt::fill(text, nb::str(e.value())), level);
}

// Peak resident set size in MiB: ru_maxrss is KiB on Linux, bytes on macOS.
// 0 (an integer) where the platform has no resource-usage query.
// A missing module, query or field counts as no query at all.
nb::object peak_memory_mb() {
  // Only the lookup sits inside the try, so a failure in the conversion below is not mistaken for
  // a platform that has no query.
  nb::object peak;
  try {
    nb::object resource = import("resource");
    peak = resource.attr("getrusage")(resource.attr("RUSAGE_SELF")).attr("ru_maxrss");
  } catch (nb::python_error& e) {
    // Errors other than these two propagate to the caller. check() swallows ordinary ones and then
    // leaves out pid and memory_mb.
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    return nb::int_(0);
  }
  // For example, ru_maxrss 204800 on Linux (KiB) gives 200.0. On macOS 209715200 (bytes) gives
  // 204800 here, then 200.0 after the second division.
  double mb = nb::cast<double>(peak) / 1024.0;
  if (nb::cast<std::string>(import("sys").attr("platform")) == "darwin") mb /= 1024.0;
  return nb::float_(pyfmt::round(mb, 1));
}

// Only reads state and never changes consecutive_failures; run() does the counting from the
// returned "healthy".
nb::dict check(HealthMonitor& self) {
  nb::object state = mod.attr("state");
  const bool loaded = !state.attr("detector").is_none() && !state.attr("ocr").is_none();
  nb::dict report;
  report["model_loaded"] = loaded;
  report["consecutive_failures"] = self.consecutive_failures;
  // For example, start_time 1000.0 and now 1123.456 report an uptime of 123.46.
  double uptime = nb::cast<double>(mod.attr("time").attr("time")() - state.attr("start_time"));
  report["uptime"] = pyfmt::round(uptime, 2);
  report["requests_served"] = state.attr("request_count");
  report["errors"] = state.attr("error_count");
  // Both figures are read before either is stored: a failure leaves out both.
  try {
    nb::object pid = mod.attr("os").attr("getpid")();
    nb::object memory = peak_memory_mb();
    report["pid"] = pid;
    report["memory_mb"] = memory;
  } catch (nb::python_error& e) {
    // Non-ordinary errors propagate; an ordinary one leaves the report without pid and memory_mb.
    if (!is_ordinary_error(e)) throw;
  }
  report["healthy"] = loaded;
  return report;
}

void start(nb::handle self_h) {
  HealthMonitor& self = nb::cast<HealthMonitor&>(self_h);
  // The target is the bound Python attribute _run, so the thread enters run() through Python. As a
  // daemon, the thread does not keep the process alive.
  self._thread = import("threading")
                     .attr("Thread")(nb::arg("target") = self_h.attr("_run"),
                                     nb::arg("name") = kThreadName, nb::arg("daemon") = true);
  self._thread.attr("start")();
  log(pyfmt::fill(kStarted, self.interval, self.max_failures), "info");
}

void stop(HealthMonitor& self) {
  // Setting the event makes the pending wait() in run() return True, so the loop ends within one
  // wait. join runs only once start() has made a thread.
  self._stop_event.attr("set")();
  if (!self._thread.is_none()) self._thread.attr("join")(kStopWaitSeconds);
}

void run(nb::handle self_h) {
  HealthMonitor& self = nb::cast<HealthMonitor&>(self_h);
  for (;;) {
    // wait() returns False on timeout, which paces one check per interval, and True once stop()
    // has set the event.
    if (truthy(self._stop_event.attr("wait")(self.interval))) return;
    // A reload in progress is not counted as a failure, and consecutive_failures is left as it
    // was.
    if (truthy(mod.attr("state").attr("model_reload_in_progress"))) continue;
    nb::object report = self_h.attr("check")();
    if (truthy(report["healthy"])) {
      // Recovery is logged only after at least one failed check; a healthy check always resets the
      // count to 0.
      if (self.consecutive_failures > nb::int_(0)) log(nb::str(kRecovered), "success");
      self.consecutive_failures = nb::int_(0);
      continue;
    }
    // With max_failures 3, the first two failed checks only log warnings and the third triggers a
    // reload. A failed reload leaves the count at 3, so each later failed check (4, 5, ...)
    // reloads again. Only a successful reload or a healthy check resets the count.
    self.consecutive_failures = self.consecutive_failures + nb::int_(1);
    const char* model = truthy(report["model_loaded"]) ? "OK" : "MISSING";
    log(pyfmt::fill(kCheckFailed, self.consecutive_failures, self.max_failures, model), "warning");
    if (self.consecutive_failures >= self.max_failures) {
      log(nb::str(kMaxFailures), "error");
      self_h.attr("_reload_models")();
    }
  }
}

void reload_models(nb::handle self_h) {
  try {
    nb::object state = mod.attr("state");
    nb::object lock = state.attr("model_reload_lock");
    // Blocks until any other holder releases the lock; it is re-entrant, so the same thread may
    // already hold it.
    lock.attr("acquire")();
    // ScopeExits run in reverse order: the in-progress flag is cleared before the lock is
    // released, even when the reload throws.
    ScopeExit release([&] { lock.attr("release")(); });
    state.attr("model_reload_in_progress") = true;
    ScopeExit done([&] { state.attr("model_reload_in_progress") = false; });
    self_h.attr("_reload_models_locked")();
  } catch (nb::python_error& e) {
    // Non-ordinary errors propagate out of the monitor thread; ordinary ones, such as failing to
    // take the lock, are logged.
    if (!is_ordinary_error(e)) throw;
    log_failure(kReloadError, e, "error");
  }
}

void reload_models_locked(HealthMonitor& self) {
  try {
    nb::object state = mod.attr("state");
    // Both engines are dropped before init_models runs, so check() reports model_loaded False
    // until the reload succeeds.
    state.attr("detector") = nb::none();
    state.attr("ocr") = nb::none();
    // A falsy result keeps the failure count, so run() tries again after the next failed check.
    if (truthy(mod.attr("init_models")(self.config))) {
      self.consecutive_failures = nb::int_(0);
      log(nb::str(kReloadOk), "success");
    } else {
      log(nb::str(kReloadFailed), "error");
    }
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    log_failure(kReloadException, e, "error");
  }
}

}  // namespace

constexpr const char* kHealthMonitorDoc =
    R"(Watches that the server's models stay loaded and reloads them when not.

A daemon thread named "health-monitor" checks every ``interval`` seconds
that state holds both the detector and the recogniser (skipping a check
while a reload is in progress). After ``max_failures`` failed checks in a
row it reloads the models with init_models(config), under
state.model_reload_lock. Every failure, recovery and reload is logged.

Attributes:
    config: the configuration the models are reloaded from.
    interval: seconds between checks.
    max_failures: failed checks in a row that trigger a reload.
    consecutive_failures: failed checks in a row so far (int).)";

constexpr const char* kHealthMonitorInitDoc = R"(Makes a monitor; nothing runs until start().

Args:
    config: the server configuration tree, handed to init_models on reload.
    interval: seconds between checks.
    max_failures: failed checks in a row before the models are reloaded.)";

constexpr const char* kStartDoc = R"(Starts the checking thread and logs that it started.)";

constexpr const char* kStopDoc =
    R"(Asks the checking thread to end and waits for it up to 5 seconds.)";

constexpr const char* kCheckDoc = R"(Reports the server's health now, without counting a failure.

Returns:
    A dict: "model_loaded" (both models loaded), "consecutive_failures",
    "uptime" (seconds, rounded to 2 decimals), "requests_served", "errors",
    "pid" and "memory_mb" (peak resident size in MiB, rounded to 1 decimal;
    both left out when they cannot be read), "healthy" (as "model_loaded").)";

void register_health(nb::module_& m) {
  nb::class_<HealthMonitor>(m, "HealthMonitor", kHealthMonitorDoc)
      .def(
          "__init__",
          [](HealthMonitor* self, nb::object config, nb::object interval, nb::object max_failures) {
            // Builds the monitor in place in storage nanobind provides: the count starts at 0, a
            // fresh Event, and no thread.
            new (self) HealthMonitor{
                config,    interval, max_failures, nb::int_(0), import("threading").attr("Event")(),
                nb::none()};
          },
          nb::sig("def __init__(self, config: dict[str, typing.Any], interval: float = 30, "
                  "max_failures: int = 3) -> None"),
          nb::arg("config").none(), nb::arg("interval").none() = 30,
          nb::arg("max_failures").none() = 3, kHealthMonitorInitDoc)
      .def_rw("config", &HealthMonitor::config, nb::for_setter(nb::arg("value").none()))
      .def_rw("interval", &HealthMonitor::interval, nb::for_setter(nb::arg("value").none()))
      .def_rw("max_failures", &HealthMonitor::max_failures, nb::for_setter(nb::arg("value").none()))
      .def_rw("consecutive_failures", &HealthMonitor::consecutive_failures,
              nb::for_setter(nb::arg("value").none()))
      .def_rw("_stop_event", &HealthMonitor::_stop_event, nb::for_setter(nb::arg("value").none()))
      .def_rw("_thread", &HealthMonitor::_thread, nb::for_setter(nb::arg("value").none()))
      .def("start", &start, kStartDoc)
      .def("stop", &stop, kStopDoc)
      .def("check", &check, nb::sig("def check(self) -> dict[str, typing.Any]"), kCheckDoc)
      .def("_run", &run)
      .def("_reload_models", &reload_models)
      .def("_reload_models_locked", &reload_models_locked);
}

}  // namespace kanpr::server_app
