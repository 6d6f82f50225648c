// The one shared server state, the lock of its counters, and the server log
// (add_log) with its fan-out to the live-event queues.
#include <nanobind/stl/string.h>

#include <cstdio>
#include <mutex>

#include "app.hpp"
#include "kanpr/models.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_app {
namespace {

constexpr int kLogEntries = 500;
constexpr const char* kDefaultMmcBackend = "cloud";
constexpr const char* kDefaultLevel = "info";

struct ServerState {
  nb::object detector, ocr, ocr_cache, default_region, mmc, mmc_backend, mmc_quota_exhausted,
      mmc_calls_today, mmc_daily_limit, mmc_usage_url, mmc_user_id, mmc_signature, api_token,
      start_time, request_count, error_count, model_reload_lock, model_reload_in_progress, config,
      db, log_queue, results_dir, last_successful_inference;
  // The UTC day on which mmc_quota_exhausted was set; guarded by StatsLock.
  std::string quota_day;

  ServerState() {
    nb::object none = nb::none();
    nb::str empty("");
    detector = none;
    ocr = none;
    ocr_cache = nb::dict();
    default_region = nb::str(models::kUniversalRegion);
    mmc = none;
    mmc_backend = nb::str(kDefaultMmcBackend);
    mmc_quota_exhausted = nb::bool_(false);
    mmc_calls_today = nb::int_(0);
    mmc_daily_limit = nb::int_(0);
    mmc_usage_url = empty;
    mmc_user_id = empty;
    mmc_signature = empty;
    api_token = empty;
    start_time = import("time").attr("time")();
    request_count = nb::int_(0);
    error_count = nb::int_(0);
    model_reload_lock = import("threading").attr("RLock")();
    model_reload_in_progress = nb::bool_(false);
    config = nb::dict();
    db = none;
    log_queue = import("collections").attr("deque")(nb::arg("maxlen") = kLogEntries);
    results_dir = none;
    last_successful_inference = none;
  }
};

const char* level_symbol(nb::handle level) {
  static const std::pair<const char*, const char*> kSymbols[] = {
      {"info", "i"}, {"success", "+"}, {"error", "x"}, {"warning", "!"}};
  for (const auto& [name, symbol] : kSymbols)
    if (nb::str(name).equal(level)) return symbol;
  return "i";
}

void write_console_line(nb::handle timestamp, const char* symbol, nb::handle message) {
  nb::object print = import("builtins").attr("print");
  auto line = [&](nb::handle text) { return pyfmt::fill("[{}] [{}] {}", timestamp, symbol, text); };
  try {
    try {
      print(line(message), nb::arg("flush") = true);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_UnicodeEncodeError)) throw;
      // The console cannot write some character: write the message as ASCII,
      // every non-ASCII byte of its UTF-8 form shown as U+FFFD.
      nb::object safe = nb::str(message)
                            .attr("encode")("utf-8", "backslashreplace")
                            .attr("decode")("ascii", "replace");
      print(line(safe), nb::arg("flush") = true);
    }
  } catch (nb::python_error& e) {
    // A closed or broken console must not fail the caller: the entry is
    // already in the log and still goes to the live-event streams.
    if (!is_ordinary_error(e)) throw;
  }
}

void add_log(nb::object message, nb::object level) {
  nb::dict entry = make_log_entry(message, level);
  mod.attr("state").attr("log_queue").attr("append")(entry);
  write_console_line(entry["timestamp"], level_symbol(level), message);
  push_to_subscribers(entry);
}

std::mutex& stats_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Code points that end a line for str.splitlines() or steer a terminal.
bool needs_escape(Py_UCS4 c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

std::string utc_today() {
  nb::object utc = import("datetime").attr("timezone").attr("utc");
  return nb::cast<std::string>(
      mod.attr("datetime").attr("now")(utc).attr("date")().attr("isoformat")());
}

// The daily quota flag clears itself once the UTC date has moved on since it
// was set, so every reader sees a fresh quota on a new day.
nb::object quota_flag(ServerState& s) {
  if (!truthy(s.mmc_quota_exhausted)) return s.mmc_quota_exhausted;
  const std::string today = utc_today();
  StatsLock lock;
  if (s.quota_day.empty()) s.quota_day = today;
  if (s.quota_day != today && truthy(s.mmc_quota_exhausted)) {
    s.mmc_quota_exhausted = nb::bool_(false);
    s.quota_day.clear();
  }
  return s.mmc_quota_exhausted;
}

void set_quota_flag(ServerState& s, nb::object value) {
  const std::string day = truthy(value) ? utc_today() : std::string();
  StatsLock lock;
  s.mmc_quota_exhausted = std::move(value);
  s.quota_day = day;
}

}  // namespace

StatsLock::StatsLock() {
  if (stats_mutex().try_lock()) return;
  nb::gil_scoped_release release;
  stats_mutex().lock();
}

StatsLock::~StatsLock() { stats_mutex().unlock(); }

void count(const char* field) {
  StatsLock lock;
  nb::object state = mod.attr("state");
  state.attr(field) = state.attr(field) + nb::int_(1);
}

nb::dict make_log_entry(nb::handle message, nb::handle level) {
  nb::object now = mod.attr("datetime").attr("now");
  nb::dict entry;
  entry["timestamp"] = now().attr("strftime")("%H:%M:%S");
  entry["full_timestamp"] = now().attr("isoformat")();
  entry["message"] = message;
  entry["level"] = level;
  return entry;
}

void push_to_subscribers(nb::handle entry) {
  // A snapshot: streams may register or leave while this walks it.
  nb::object subscribers = import("builtins").attr("list")(mod.attr("_sse_subscribers"));
  for (nb::handle queue : subscribers) {
    try {
      queue.attr("append")(entry);
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e)) throw;
    }
  }
}

void log(nb::handle message, const char* level) { mod.attr("add_log")(message, level); }

nb::str escape_controls(nb::handle text) {
  nb::str s = nb::str(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
  const int kind = PyUnicode_KIND(s.ptr());
  const void* data = PyUnicode_DATA(s.ptr());
  auto part = [&](Py_ssize_t from, Py_ssize_t to) {
    nb::object piece = nb::steal(PyUnicode_Substring(s.ptr(), from, to));
    if (!piece.is_valid()) throw nb::python_error();
    return piece;
  };
  nb::list parts;
  Py_ssize_t start = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (!needs_escape(c)) continue;
    parts.append(part(start, i));
    char buf[12];
    const char* named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
    if (!named) snprintf(buf, sizeof buf, c < 0x100 ? "\\x%02x" : "\\u%04x", unsigned(c));
    parts.append(nb::str(named ? named : buf));
    start = i + 1;
  }
  if (start == 0) return s;
  parts.append(part(start, n));
  return nb::str(nb::str("").attr("join")(parts));
}

constexpr const char* kServerStateDoc =
    R"(What one server process shares between its routes, workers and threads.

The module's ``state`` is the one instance a server uses; every field takes
any value, None included.

Attributes:
    detector: the loaded plate detector, None until init_models loads one.
    ocr: the shared plate recogniser, None until loaded.
    ocr_cache: region -> recogniser (dict).
    default_region: the region the recogniser was loaded for ("univ" at first).
    mmc: the make/model/colour back-end, None when there is none.
    mmc_backend: "cloud" or "local".
    mmc_quota_exhausted: True once the cloud service refused for its daily
        quota; reads False again from the next UTC day.
    mmc_calls_today, mmc_daily_limit: the cloud service's usage figures (int).
    mmc_usage_url, mmc_user_id, mmc_signature: where and as whom the cloud
        usage is asked ("" when unknown).
    api_token: the token requests must carry ("" for none).
    start_time: when the state was made (seconds since the epoch).
    request_count, error_count: images processed and failed (int).
    model_reload_lock: the re-entrant lock every model reload holds.
    model_reload_in_progress: True while models are being reloaded.
    config: the loaded configuration tree ({} until create_app).
    db: the history database (ANPRDatabase), None until the server starts.
    log_queue: the server log, the last 500 entries (collections.deque).
    results_dir: the folder of detection images (pathlib.Path), None until
        the server starts.
    last_successful_inference: when recognition last succeeded, or None.)";

constexpr const char* kServerStateInitDoc =
    R"(A fresh state: no models, zero counters, an empty configuration and log.)";

constexpr const char* kAddLogDoc = R"(Adds an entry to the server log and shows it.

The entry {"timestamp" (HH:MM:SS), "full_timestamp" (ISO), "message",
"level"} joins state.log_queue, is printed as "[HH:MM:SS] [symbol] message"
(symbols "i", "+", "x", "!" for info, success, error, warning) and is pushed
to every live-event stream. A console that cannot print does not fail the
call.

Args:
    message: the text of the entry.
    level: "info", "success", "warning" or "error".)";

void register_state(nb::module_& m) {
  auto cls = nb::class_<ServerState>(m, "ServerState", kServerStateDoc)
                 .def(nb::init<>(), kServerStateInitDoc);
  // Every field takes every value, none included.
#define KANPR_FIELD(name) \
  cls.def_rw(#name, &ServerState::name, nb::for_setter(nb::arg("value").none()))
  KANPR_FIELD(detector);
  KANPR_FIELD(ocr);
  KANPR_FIELD(ocr_cache);
  KANPR_FIELD(default_region);
  KANPR_FIELD(mmc);
  KANPR_FIELD(mmc_backend);
  cls.def_prop_rw("mmc_quota_exhausted", &quota_flag, &set_quota_flag,
                  nb::for_setter(nb::arg("value").none()));
  KANPR_FIELD(mmc_calls_today);
  KANPR_FIELD(mmc_daily_limit);
  KANPR_FIELD(mmc_usage_url);
  KANPR_FIELD(mmc_user_id);
  KANPR_FIELD(mmc_signature);
  KANPR_FIELD(api_token);
  KANPR_FIELD(start_time);
  KANPR_FIELD(request_count);
  KANPR_FIELD(error_count);
  KANPR_FIELD(model_reload_lock);
  KANPR_FIELD(model_reload_in_progress);
  KANPR_FIELD(config);
  KANPR_FIELD(db);
  KANPR_FIELD(log_queue);
  KANPR_FIELD(results_dir);
  KANPR_FIELD(last_successful_inference);
#undef KANPR_FIELD
  m.attr("state") = cls();
  m.attr("executor") = nb::none();
  m.attr("health_monitor") = nb::none();
  m.attr("_sse_subscribers") = nb::list();
}

void register_log(nb::module_& m) {
  m.def("add_log", &add_log, nb::sig("def add_log(message: str, level: str = 'info') -> None"),
        nb::arg("message").none(), nb::arg("level").none() = kDefaultLevel, kAddLogDoc);
}

}  // namespace kanpr::server_app
