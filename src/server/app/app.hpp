// Shared declarations of the server application module's parts.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "kanpr/aio.hpp"
#include "kanpr/py.hpp"
#include "limits.hpp"
#include "refusals.hpp"

namespace kanpr::server_app {
namespace nb = nanobind;

inline constexpr const char* kModuleName = "kestrova_anpr.kestrova_anpr_server_app";

// The module itself: its globals (state, _sse_subscribers, the bound library
// names and functions) are looked up on every use, as tests replace them.
extern ModuleRef mod;

// Module load, each at its place in the documented order (module.cpp); the
// folders' own headers declare the rest.
void register_imports(nb::module_& m);  // standard, library, configuration and database names
void register_schema(nb::module_& m);   // API schema records
void register_pretty(nb::module_& m);   // PrettyJSONMiddleware

// Rebinds one of the module's globals.
inline void set_global(const char* name, nb::handle value) {
  nb::setattr(mod.module(), name, value);
}

// Binds each of `names`, taken from `module`, as a global of `m`.
void bind_names(nb::module_& m, const char* module, std::initializer_list<const char*> names);

// Text of a "text or none" argument: the empty text for none or an empty value.
nb::object text_or_empty(nb::handle value);

// A file of `folder` as a text path, and the two operations on such a path.
// Names that vary from request to request stay out of pathlib: it interns
// every path component it parses, and interned strings are never freed on
// Python 3.12, so each detection's file names would stay in memory for good.
nb::str file_in(nb::handle folder, nb::handle name);
bool file_exists(nb::handle path);
void remove_file(nb::handle path);  // a file already gone is no error

// Whether `exc` is a failure to store (write, grow or open) the history or a
// file: a SQLite error of an unwritable, full or failing file, or an OSError
// of a full disk, a file-size limit, a failing device or a read-only file
// system.
bool is_storage_error(nb::handle exc);
// Answers a storage failure raised by any route as 503 {"detail": "Storage
// error: ..."} in place of an internal error, and so an upload the framework
// could not write to its temporary file in place of its 400 for the body.
void add_storage_error_handler(nb::handle app);

// Removes the image files of the detections `ids` from the results folder
// ("<id>_full.jpg", "<id>_thumb.jpg", "<id>_crop_<n>.jpg"), found in one
// listing of the folder however many ids there are.
void remove_detection_images(nb::handle ids);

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

// Reading plates with the shared recogniser (state.ocr) and switching its
// region in place exclude each other, so one recognition reads all its plates
// under one region. Holds are granted in the order asked for: a switch waits
// for the readings under way and goes before those asked for after it. A
// reading waits on its own thread with the GIL released; a switch waits on
// the event loop, holding no thread.
class SharedOcrReading {
 public:
  explicit SharedOcrReading(bool take);  // waits for the hold when `take`
  ~SharedOcrReading() {
    try {
      release();
    } catch (...) {  // the hold is let go before anything can fail; an error under way wins
    }
  }
  bool held() const { return held_; }
  void release();  // early, once the reading is done or needs no hold
  SharedOcrReading(const SharedOcrReading&) = delete;
  SharedOcrReading& operator=(const SharedOcrReading&) = delete;

 private:
  bool held_ = false;
};
struct SharedOcrWaiter;
// A switch asked for on the running loop: it goes once the future of
// take_turn() is done, and ends with release() (which also gives up its place
// when it never went; only the first counts). Copies share the one switch and
// hold no Python object once the future is taken.
class SharedOcrSwitch {
 public:
  SharedOcrSwitch();
  nb::object take_turn() { return std::move(turn_); }
  void release();

 private:
  std::shared_ptr<SharedOcrWaiter> waiter_;
  nb::object turn_;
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

// Client text for a log line or a live event: control, line-break and
// bidirectional-formatting characters are written as escapes (\n, \x1b,
// \u2028, \u202e), so one entry stays one line and reads in its own order.
// Returns the text unchanged when it holds none.
nb::str escape_controls(nb::handle text);

// Raises HTTPException(413) when an image body of `size` bytes exceeds kMaxImageBytes.
void check_image_size(size_t size);

// The most a request body may carry, and the refusal of a larger one.
struct BodyLimit {
  size_t bytes;
  Refusal refusal;
};
// A raw image body.
inline constexpr BodyLimit kImageBodyLimit{kMaxImageBytes, kImageTooLarge};
// A JSON body carrying a base64 image of up to kMaxImageBytes (4/3 of it as
// text), with room for line breaks and escaped characters.
inline constexpr BodyLimit kImageJsonBodyLimit{kMaxImageBytes / 2 * 3, kImageJsonBodyTooLarge};
// Every other JSON body: settings, a sign-in, a watchlist entry, an image
// address, or the largest batch deletion written out in full.
inline constexpr BodyLimit kJsonBodyLimit{size_t(1) << 20, kJsonBodyTooLarge};

// Raises the limit's refusal when `headers` declare a longer body.
void check_declared_length(nb::handle headers, const BodyLimit& limit);
// A body read in pieces from the async iterable `chunks`, refused as soon as
// its declared length or what has arrived passes `limit`. An awaitable of bytes.
nb::object read_capped(nb::object chunks, nb::handle headers, const BodyLimit& limit);
// The ASGI application `app` behind `limit`: a request that declares a longer
// body is refused before it is read; one without a length is counted as it
// is read and refused once it passes the limit.
nb::object limit_body(nb::object app, const BodyLimit& limit);
// An ASGI layer named `name` over `app`: an HTTP request goes through
// fn(app, scope, receive, send); anything else (lifespan, WebSocket) passes
// straight on. `fn` captures C++ values only.
using HttpLayer = std::function<nb::object(nb::handle, nb::object, nb::object, nb::object)>;
nb::object http_layer(const char* name, nb::object app, HttpLayer fn);
// A stand-in for the connection's receive or send named `name`: a plain
// callable that answers an awaitable, as the server's own do.
nb::object connection_callable(const char* name, aio::Body body);
// The ASGI application `app` of a JSON route behind a reader that refuses
// (400) a body that is not UTF-8, nested deeper than kMaxJsonDepth, holding
// more than kMaxJsonValues values or text that would take more than
// kMaxJsonText parsed, a number JSON cannot carry (NaN, Infinity, one beyond
// a double's range) or an integer longer than the interpreter converts,
// before the route parses it. Goes inside the route's body limit.
nb::object guard_json(nb::object app);
// The ASGI application `app` behind a layer that ends a request quietly
// (no answer, no traceback, a debug line) when its client left before the
// request was read: ClientDisconnect raised before the answer began.
nb::object quiet_disconnect(nb::object app);
// True when `err` is starlette's ClientDisconnect: the client left while its
// request was being read.
bool is_client_disconnect(const nb::python_error& err);
// The request's body parsed as JSON (an awaitable); `unreadable` is raised
// for a body that is not JSON, not UTF-8 or nested too deep.
nb::object request_json(nb::handle request, const Refusal& unreadable);
// The request's body as a JSON object; 400 naming the fault otherwise.
nb::object json_object(nb::handle request);
// The request's body as a JSON object; an unreadable body, or one that is no
// object, gives an empty one. The body limit's refusal passes through.
nb::object json_object_or_empty(nb::handle request);
// Raises HTTPException with the refusal's status and detail.
[[noreturn]] void refuse(const Refusal& refusal);
// Raises HTTPException with the refusal's status and its detail filled with
// the first `length` characters of the client's text `shown`, lone
// surrogates and control characters escaped.
[[noreturn]] void refuse(const Refusal& refusal, nb::handle shown, size_t length);

// The account credentials of the cloud make/model/colour service, read afresh
// from the environment: {"username": ANPR_MMC_USER_ID, "signature":
// ANPR_MMC_SIGNATURE}, each empty when unset.
nb::dict mmc_credentials();

// `text` (a region name) as the recogniser reads it: case, blanks, "_" and
// "-" dropped. A name the recogniser's table lists under a spelling that this
// changes ("sa_group") is the region it is listed for, since the recogniser
// only looks names up once they are normalised.
nb::object region_spelling(nb::handle text);

// Refuses (400) a region that is none of the names GET /api/regions lists,
// spelled as the recogniser reads it; none and the empty text (the default
// region) pass. Other values are judged by their text form.
void check_region(nb::handle region);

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
  bool html = false;                      // declares text/html as its answer type
  bool hidden = false;                    // left out of the API description
  bool answer_model = false;              // answers an ANPRResponse, none-valued fields left out
  const BodyLimit* body_limit = nullptr;  // the route's body, held to this limit
  // A limited body goes through guard_json unless the route takes any body
  // as it comes (what it cannot read counts as empty).
  bool any_body = false;
};
void add_route(nb::handle app, const RouteSpec& route, aio::Body body);
aio::Param param(const char* name, nb::object annotation = nb::object(),
                 nb::object default_value = nb::object());
// A builtin (str, int, bool, ...), for parameter annotations.
nb::object builtin(const char* name);
// The framework's request class, for a handler's `request` parameter.
aio::Param request_param();

// Module load: create_app, the tool endpoint mount and the HTTP connection.
void register_create_app(nb::module_& m);
void register_mcp_mount(nb::module_& m);
void register_mcp_sessions(nb::module_& m);  // _MCP_SESSION_IDLE_TIMEOUT, _MCP_MAX_SESSIONS,
                                             // _mcp_session_use

// The tool endpoint's session bounds: the session manager's options for the
// idle timeout (where its SDK has one), and the layer over the endpoint's
// application `app` that records each session's use and, at the session cap,
// makes room for a session the manager opens (or answers 503 when every
// session has a request in flight).
void bound_mcp_sessions(nb::dict& options, nb::handle parameters);
nb::object track_mcp_sessions(nb::object app);
void register_read_deadline(nb::module_& m);     // _http_protocol, _REQUEST_READ_TIMEOUT
void register_quiet_disconnect(nb::module_& m);  // _quiet_disconnect

// The start-up and shut-down hook of one application.
nb::object make_lifespan(Values values);
// Attribute of the application's `state`: a future on the serving loop that
// resolves when the server begins to stop (set by the start-up hook).
inline constexpr const char* kStoppingAttr = "kt_anpr_stopping";

// True when a detector and a recogniser are both loaded.
bool models_loaded();
// The daily make/model/colour calls left: limit - used, never below 0.
nb::object quota_left(nb::handle limit, nb::handle used);
// Seconds since the server state was created, rounded to 2 decimals.
nb::object uptime();

}  // namespace kanpr::server_app
