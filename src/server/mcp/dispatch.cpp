// Tool dispatch: recognition through the server's own per-image processing
// (on its worker pool), the region list, the server status and the history;
// and the compact summary of one recognition.
#include <nanobind/stl/string.h>

#include "../app/limits.hpp"
#include "kanpr/aio.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"
#include "mcp.hpp"

namespace kanpr::server_mcp {
namespace {

// Passed as client_ip to process_image for every recognition made through these tools.
constexpr const char* kClient = "mcp-agent";
constexpr const char* kUnknownTool = "Unknown tool: ";
constexpr const char* kMissingArgument = "Missing required argument: ";
constexpr const char* kBadLimit = "limit must be an integer";
constexpr const char* kNotText = "{} must be a string";
// The fixed list that list_regions answers; it is not read from the server.
constexpr const char* kRegions[] = {"euplus", "na", "korea", "china", "japan", "univ"};
// get_history's limit when none is sent, and its cap.
constexpr long long kDefaultHistory = 20, kMaxHistory = 1000;

// Seconds become milliseconds rounded to one decimal: 0.01234 gives 12.3; a missing or None key
// gives 0.
nb::object milliseconds(nb::handle result, const char* key) {
  nb::object sec = result.attr("get")(key);
  if (sec.is_none()) return nb::int_(0);
  return pyfmt::round(sec * nb::int_(1000), 1);
}

nb::object format_detection(nb::handle result) {
  nb::list plates;
  // A result without "results" gives no plates and a count of 0; each plate must carry all four
  // keys read below.
  for (nb::handle p : result.attr("get")("results", nb::list())) {
    nb::dict summary;
    nb::object text = p["ocr"], conf = p["ocr_conf"], det = p["ltrb_conf"], box = p["ltrb"];
    summary["plate_text"] = text;
    summary["confidence"] = pyfmt::round(conf, 2);
    summary["detection_confidence"] = pyfmt::round(det, 2);
    nb::list bbox;
    for (nb::handle v : box) bbox.append(pyfmt::round(v, 1));
    summary["bbox"] = bbox;
    plates.append(summary);
  }
  nb::dict out;
  out["plates"] = plates;
  out["count"] = nb::len(plates);
  out["processing_time_ms"] = milliseconds(result, "processing_sec");
  out["detector_time_ms"] = milliseconds(result, "detector_sec");
  out["ocr_time_ms"] = milliseconds(result, "ocr_sec");
  return out;
}

// A text argument, by name: a value of another type is refused here rather than
// failing somewhere deep in decoding or fetching.
nb::object text_argument(nb::handle value, const char* name) {
  // Bytes, numbers and None are refused too.
  if (!nb::isinstance<nb::str>(value))
    raise(PyExc_ValueError, pyfmt::fill(kNotText, nb::str(name)));
  return nb::borrow(value);
}

nb::object required(nb::handle arguments, const char* name) {
  if (!contains(arguments, name)) raise(PyExc_ValueError, std::string(kMissingArgument) + name);
  return text_argument(arguments[name], name);
}

// The region hint; absent or null leaves the server's own region in force. A
// name the server does not know is refused before any image is read.
nb::object region_of(nb::handle app, nb::handle arguments) {
  nb::object region = arguments.attr("get")("region");
  // None passes on unchanged, so process_image is called with region=None.
  if (region.is_none()) return region;
  // _check_region is called only for a possible raise; its return value is ignored and the region
  // passes on unchanged.
  app.attr("_check_region")(text_argument(region, "region"));
  return region;
}

void check_size(Py_ssize_t size) {
  if (size_t(size) > server_app::kMaxImageBytes)
    raise(PyExc_ValueError, server_app::kImageTooLarge.detail);
}

// process_image on the server's worker pool, then the summary.
nb::object recognise(nb::object app, nb::object image, nb::object region) {
  // The size is checked before any work is queued on the worker pool.
  check_size(nb::len(image));
  // partial binds every argument, since run_in_executor calls the job with none.
  nb::object job = import("functools")
                       .attr("partial")(app.attr("process_image"), image,
                                        nb::arg("client_ip") = kClient, nb::arg("region") = region);
  nb::object loop = import("asyncio").attr("get_running_loop")();
  // The summary goes through the module attribute _format_detection, looked up when the result
  // arrives.
  return aio::then(loop.attr("run_in_executor")(app.attr("executor"), job), [](nb::object result) {
    return aio::value(mod.attr("_format_detection")(result));
  });
}

nb::object server_status(nb::object app) {
  nb::object state = app.attr("state");
  nb::object config = state.attr("config");
  nb::object models = nb::isinstance<nb::dict>(config) ? config.attr("get")("models", nb::dict())
                                                       : nb::object(nb::dict());
  // A config or models value that is not a dict leaves the three model keys below at "?".
  if (!nb::isinstance<nb::dict>(models)) models = nb::dict();
  nb::dict out;
  out["status"] = "online";
  out["sdk_version"] = nb::getattr(import("kestrova_anpr"), "__version__", nb::str("unknown"));
  out["models_loaded"] = !state.attr("detector").is_none();
  // Uptime is the wall-clock time since the state's start_time, rounded to two decimals.
  nb::object elapsed = import("time").attr("time")() - state.attr("start_time");
  out["uptime_seconds"] = pyfmt::round(elapsed, 2);
  out["requests_served"] = state.attr("request_count");
  out["errors"] = state.attr("error_count");
  for (const char* key : {"detector_version", "ocr_version", "region"})
    out[key] = models.attr("get")(key, "?");
  nb::object monitor = app.attr("health_monitor");
  // The "health" key is present only when a health monitor is set.
  if (!monitor.is_none()) out["health"] = monitor.attr("check")();
  return out;
}

nb::object history(nb::object app, nb::handle arguments) {
  nb::object limit = arguments.attr("get")("limit", kDefaultHistory);
  // The exact type check refuses True and 20.0 as well as text.
  if (!PyLong_CheckExact(limit.ptr())) raise(PyExc_ValueError, kBadLimit);
  nb::object builtins = import("builtins");
  // The limit is clamped to 1..1000: 0 and -3 give 1, 5000 gives 1000.
  limit = builtins.attr("max")(1, builtins.attr("min")(limit, kMaxHistory));
  nb::object db = app.attr("state").attr("db");
  // Without a database the history is an empty list.
  if (db.is_none()) return nb::list();
  return db.attr("get_history")(nb::arg("limit") = limit);
}

nb::object dispatch(nb::object name, nb::object arguments) {
  // The body runs inside the chain once the awaitable starts, not when _dispatch_tool is called.
  return aio::then(aio::ready(nb::none()), [name, arguments](nb::object) -> aio::Next {
    // The server module is looked up at every call, so its current state is used.
    nb::object app = import(kServerModule);
    // Null arguments count as none, so required arguments then raise as missing.
    nb::object args = arguments.is_none() ? nb::object(nb::dict()) : arguments;
    if (name.equal(nb::str("detect_plate"))) {
      nb::object text = required(args, "image_base64");
      nb::object region = region_of(app, args);
      // Text whose encoded length already exceeds the limit is refused before decoding; the
      // decoded bytes are checked again in recognise.
      if (server_app::base64_beyond_limit(text)) check_size(server_app::kMaxImageBytes + 1);
      nb::object image = import("base64").attr("b64decode")(text);
      return aio::wait_for(recognise(app, image, region));
    }
    if (name.equal(nb::str("detect_plate_url"))) {
      import("httpx");
      nb::object url = required(args, "image_url");
      nb::object region = region_of(app, args);
      return aio::wait_for(
          aio::then(app.attr("_download_image")(url), [app, region](nb::object image) {
            return aio::wait_for(recognise(app, image, region));
          }));
    }
    if (name.equal(nb::str("list_regions"))) {
      nb::list regions;
      for (const char* r : kRegions) regions.append(r);
      nb::dict out;
      out["major_regions"] = regions;
      return aio::value(out);
    }
    if (name.equal(nb::str("server_status"))) return aio::value(server_status(app));
    if (name.equal(nb::str("get_history"))) return aio::value(history(app, args));
    // Any other name, None included, is refused with its text in the message.
    raise(PyExc_ValueError, nb::str(kUnknownTool) + nb::str(name));
  });
}

}  // namespace

void register_dispatch(nb::module_& m) {
  // Both arguments accept None.
  m.def("_dispatch_tool", &dispatch, nb::arg("name").none(), nb::arg("arguments").none());
  m.def("_format_detection", &format_detection, nb::arg("result"));
}

}  // namespace kanpr::server_mcp
