// The one shared server state, with the lock of its counters and the daily
// quota flag that clears itself.
#include "state.hpp"

#include <nanobind/stl/string.h>

#include <mutex>

#include "kanpr/model_names.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_app {
namespace {

// log_queue is a deque capped at this length: appending entry 501 drops the oldest.
constexpr int kLogEntries = 500;
constexpr const char* kDefaultMmcBackend = "cloud";

// Every field is a Python object exposed through def_rw, except mmc_quota_exhausted, which is read
// and written through quota_flag and set_quota_flag.
struct ServerState {
  nb::object detector, ocr, ocr_cache, default_region, mmc, mmc_backend, mmc_quota_exhausted,
      mmc_calls_today, mmc_daily_limit, mmc_usage_url, mmc_user_id, mmc_signature, api_token,
      start_time, request_count, error_count, model_reload_lock, model_reload_in_progress, config,
      db, log_queue, results_dir, last_successful_inference;
  // The UTC day on which mmc_quota_exhausted was set; guarded by StatsLock.
  std::string quota_day;

  // Runs Python calls (time, threading, collections), so it needs the interpreter; register_state
  // builds the module's instance.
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
    // Re-entrant, so a thread that already holds it may acquire it again.
    model_reload_lock = import("threading").attr("RLock")();
    model_reload_in_progress = nb::bool_(false);
    config = nb::dict();
    db = none;
    log_queue = import("collections").attr("deque")(nb::arg("maxlen") = kLogEntries);
    results_dir = none;
    last_successful_inference = none;
  }
};

// One function-local mutex shared by every StatsLock.
std::mutex& stats_mutex() {
  static std::mutex mutex;
  return mutex;
}

// An ISO date string such as "YYYY-MM-DD", compared by plain string equality.
std::string utc_today() {
  nb::object utc = import("datetime").attr("timezone").attr("utc");
  return nb::cast<std::string>(
      mod.attr("datetime").attr("now")(utc).attr("date")().attr("isoformat")());
}

// The daily quota flag clears itself once the UTC date has moved on since it
// was set, so every reader sees a fresh quota on a new day.
nb::object quota_flag(ServerState& s) {
  // Fast path: an unset flag is returned without taking the lock.
  if (!truthy(s.mmc_quota_exhausted)) return s.mmc_quota_exhausted;
  const std::string today = utc_today();
  StatsLock lock;
  // An empty day with the flag set is taken as today, so the flag clears only on the next UTC
  // date.
  if (s.quota_day.empty()) s.quota_day = today;
  // The flag is tested again under the lock. For example, a flag set on day D at 23:59 UTC reads
  // False at 00:01 on D+1, and the day is emptied.
  if (s.quota_day != today && truthy(s.mmc_quota_exhausted)) {
    s.mmc_quota_exhausted = nb::bool_(false);
    s.quota_day.clear();
  }
  return s.mmc_quota_exhausted;
}

void set_quota_flag(ServerState& s, nb::object value) {
  // The date is read before taking the lock. A falsy value stores an empty day.
  const std::string day = truthy(value) ? utc_today() : std::string();
  StatsLock lock;
  s.mmc_quota_exhausted = std::move(value);
  s.quota_day = day;
}

}  // namespace

StatsLock::StatsLock() {
  // Uncontended: the lock is taken without giving up the GIL.
  if (stats_mutex().try_lock()) return;
  // Contended: the GIL is released while waiting, because the holder does Python work under the
  // mutex and needs the GIL to finish. A waiter holding the GIL would block both threads.
  nb::gil_scoped_release release;
  stats_mutex().lock();
}

// std::mutex is not recursive: a StatsLock must not be nested within one thread.
StatsLock::~StatsLock() { stats_mutex().unlock(); }

void count(const char* field) {
  StatsLock lock;
  nb::object state = mod.attr("state");
  // The read, add and store happen under one lock, so concurrent increments of the same counter
  // are not lost.
  state.attr(field) = state.attr(field) + nb::int_(1);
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
  // The module-level singleton every route and thread reads through mod.attr("state").
  m.attr("state") = cls();
  m.attr("executor") = nb::none();
  m.attr("health_monitor") = nb::none();
  // The live-event queues that push_to_subscribers copies and appends each log entry to.
  m.attr("_sse_subscribers") = nb::list();
}

}  // namespace kanpr::server_app
