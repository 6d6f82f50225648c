// Shared declarations of the server application module's parts.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <vector>

#include "kanpr/aio.hpp"
#include "kanpr/py.hpp"
#include "refusals.hpp"

namespace kanpr::server_app {
namespace nb = nanobind;

inline constexpr const char* kModuleName = "kestrova_anpr.kestrova_anpr_server_app";
// Key of the guard's verdict in the request scope's "state" map.
inline constexpr const char* kAuthedKey = "kt_anpr_authed";

// The module itself: its globals (state, _sse_subscribers, the bound library
// names and functions) are looked up on every use, as tests replace them.
extern ModuleRef mod;

// Module load, in the documented order.
void register_imports(nb::module_& m);     // standard, library, configuration and database names
void register_checks(nb::module_& m);      // request-check constants and functions
void register_guard(nb::module_& m);       // _AccessGuard
void register_pages(nb::module_& m);       // _LOGIN_PAGE, _SIGN_IN_HINT
void register_schema(nb::module_& m);      // API schema records
void register_state(nb::module_& m);       // ServerState, state and the first globals
void register_log(nb::module_& m);         // add_log
void register_health(nb::module_& m);      // HealthMonitor
void register_mmc(nb::module_& m);         // _release_mmc, _init_mmc
void register_models(nb::module_& m);      // init_models
void register_usage(nb::module_& m);       // _query_mmc_usage
void register_pretty(nb::module_& m);      // PrettyJSONMiddleware
void register_sign_in(nb::module_& m);     // sign-in routes
void register_answers(nb::module_& m);     // _build_response, _error_response
void register_url_guard(nb::module_& m);   // the image-address guard and download
void register_enrichment(nb::module_& m);  // history record enrichment
void register_detection_routes(nb::module_& m);  // recognition and records routes
void register_read_deadline(nb::module_& m);     // _http_protocol, _REQUEST_READ_TIMEOUT

// Rebinds one of the module's globals.
inline void set_global(const char* name, nb::handle value) {
  nb::setattr(mod.module(), name, value);
}

// Takes `name` from the module `module`, failing as `from module import name` would.
nb::object take(const char* module, const char* name);

// The contents of a bytes object (TypeError for anything else).
std::string bytes_of(nb::handle b);

// A file of `folder` as a text path, and the two operations on such a path.
// Names that vary from request to request stay out of pathlib: it interns
// every path component it parses, and interned strings are never freed on
// Python 3.12, so each detection's file names would stay in memory for good.
nb::str file_in(nb::handle folder, nb::handle name);
bool file_exists(nb::handle path);
void remove_file(nb::handle path);  // a file already gone is no error

// Text of a "text or none" argument: the empty text for none or an empty value.
nb::object text_or_empty(nb::handle value);

// Constant-time equality of the UTF-8 bytes of two texts (none counts as empty).
bool same(nb::handle a, nb::handle b);
std::string session_value(const std::string& token);

// Adds GET /login and POST /api/login to a FastAPI application.
void add_sign_in_routes(nb::handle app);

// Holds the lock that guards every read-modify-write of the state's counters
// and statistics (request_count, error_count, the usage figures and the quota
// flag), so no update is lost between worker threads. Waits with the GIL
// released; never call add_log or other slow work while holding it.
class StatsLock {
 public:
  StatsLock();
  ~StatsLock();
  StatsLock(const StatsLock&) = delete;
  StatsLock& operator=(const StatsLock&) = delete;
};

// Adds 1 to the integer field `field` of `state` under the StatsLock.
void count(const char* field);

// A LogEntry for `message` at `level`: two readings of the local clock.
nb::dict make_log_entry(nb::handle message, nb::handle level);
// Appends `entry` to every live-event queue of a copy of _sse_subscribers,
// skipping a queue whose append fails.
void push_to_subscribers(nb::handle entry);
// add_log(message, level) through the module attribute.
void log(nb::handle message, const char* level);

// Client text for a log line or a live event: control and line-break
// characters are written as escapes (\n, \x1b, \u2028), so one entry stays
// one line. Returns the text unchanged when it holds none.
nb::str escape_controls(nb::handle text);

// The largest image body the server decodes; larger ones are refused (413).
inline constexpr size_t kMaxImageBytes = size_t(32) << 20;
// Whether base64 text of `length` characters decodes to more than
// kMaxImageBytes (characters outside the alphabet aside): refused undecoded.
inline bool base64_beyond_limit(size_t length) { return length / 4 * 3 > kMaxImageBytes + 3; }
// Raises HTTPException(413) when an image body of `size` bytes exceeds kMaxImageBytes.
void check_image_size(size_t size);
// The most pixels the server decodes in one image (an 8K frame has 33 million):
// a small compressed file can unpack into gigabytes.
inline constexpr long long kMaxImageMegapixels = 40;
inline constexpr long long kMaxImagePixels = kMaxImageMegapixels * 1000 * 1000;
// Raises HTTPException with the refusal's status and detail.
[[noreturn]] void refuse(const Refusal& refusal);

// The account credentials of the cloud make/model/colour service, read afresh
// from the environment: {"username": ANPR_MMC_USER_ID, "signature":
// ANPR_MMC_SIGNATURE}, each empty when unset.
nb::dict mmc_credentials();

// Raises fastapi.HTTPException(status_code=status, detail=detail).
[[noreturn]] void http_error(int status, nb::handle detail);
[[noreturn]] void http_error(int status, const std::string& detail);

// Values one create_app call computes once and shares with the hook and the
// handlers it defines; each application sees those of its own call.
struct AppValues {
  nb::object threads;  // the worker count; PUT /api/threads changes it
  nb::object health_enabled, health_interval, health_max_failures;
};
using Values = std::shared_ptr<AppValues>;

// One route registration. A null tag or description leaves it unset.
struct RouteSpec {
  const char* method;
  const char* path;
  const char* name;
  const char* tag = nullptr;
  std::vector<aio::Param> params;
  const char* description = nullptr;
  bool html = false;          // declares text/html as its answer type
  bool hidden = false;        // left out of the API description
  bool answer_model = false;  // answers an ANPRResponse, none-valued fields left out
};
void add_route(nb::handle app, const RouteSpec& route, aio::Body body);
aio::Param param(const char* name, nb::object annotation = nb::object(),
                 nb::object default_value = nb::object());
// A builtin (str, int, bool, ...), for parameter annotations.
nb::object builtin(const char* name);
// The framework's request class, for a handler's `request` parameter.
aio::Param request_param();

// Module load: create_app and the tool endpoint mount.
void register_create_app(nb::module_& m);
void register_mcp_mount(nb::module_& m);

// The start-up and shut-down hook of one application.
nb::object make_lifespan(Values values);

// Route families, each registered at its place in create_app's order.
void add_page_routes(nb::handle app);                  // "/", images
void add_health_route(nb::handle app, Values values);  // GET /api/health
void add_region_routes(nb::handle app);                // regions, region
void add_models_route(nb::handle app);                 // PUT /api/models
void add_detection_routes(nb::handle app);  // recognition, statistics, history, watchlist, alerts
void add_mmc_routes(nb::handle app);        // make/model/colour status and switch
void add_log_routes(nb::handle app);        // logs, live events
void add_thread_routes(nb::handle app, Values values);  // worker threads
void add_health_check_route(nb::handle app);            // GET /api/health/check
void add_config_route(nb::handle app);                  // GET /api/config

// True when a detector and a recogniser are both loaded.
bool models_loaded();
// The daily make/model/colour calls left: limit - used, never below 0.
nb::object quota_left(nb::handle limit, nb::handle used);
// Seconds since the server state was created, rounded to 2 decimals.
nb::object uptime();

}  // namespace kanpr::server_app
