// `kt-anpr server health` and `kt-anpr server mmc`: a running server's
// detailed health and its make/model/colour availability, through the
// console's client (with the local token for a server on this machine).
#include "kanpr/pyfmt.hpp"
#include "server/server.hpp"

namespace kanpr::cli {
using namespace nb::literals;

namespace {

constexpr const char* kMmcDetectHint = "Detect:    kt-anpr server detect car.jpg --mmc";
constexpr const char* kMmcOfflineNote =
    "Note:      MMC requires internet. Restart server when online.";
constexpr const char* kUsageLine = "Usage:     {}/{} today ({} remaining)";

// The first seven lines print "?" when their key is absent. Requests and Errors are counters and
// print 0 instead.
constexpr ReportLine kLines[] = {
    {"Status:    ", "status", false},      {"Version:   ", "version", false},
    {"SDK:       ", "sdk_version", false}, {"Detector:  ", "detector_version", false},
    {"OCR:       ", "ocr_version", false}, {"Region:    ", "region", false},
    {"Threads:   ", "threads", false},     {"Requests:  ", "requests_served", true},
    {"Errors:    ", "errors", true},
};

const char* availability(bool available) { return available ? "Available" : "Unavailable"; }

// Runs `body` against the server named by --host/--port; any failure but an
// interruption prints the one unreachable line after what was printed so far
// and answers False, so the console exits with status 1.
template <class F>
nb::object against_server(nb::handle args, F body) {
  // The base address is resolved outside the try, so a failure while resolving it propagates
  // instead of printing the unreachable line.
  nb::object base = mod.attr("_server_base_url")(args);
  try {
    // Lines that body has already printed stay on screen. A failure halfway through the health
    // report leaves those lines, followed by the error line.
    body(base);
  } catch (nb::python_error& err) {
    if (!is_ordinary_error(err)) throw;
    say(pyfmt::fill(kUnreachableLine, base, err.value()));
    return nb::bool_(false);
  }
  // Success answers None rather than True, which keeps the bool | None contract in which only
  // False marks failure.
  return nb::none();
}

nb::object ask(nb::handle base, const char* path) {
  // Only the URL is passed, so _server_api uses its defaults: GET, no body and a 30-second
  // timeout.
  return mod.attr("_server_api")(nb::str(base) + nb::str(path));
}

nb::object cmd_server_health(nb::handle args) {
  return against_server(args, [](nb::handle base) {
    nb::object health = ask(base, "/api/health?detailed=true");
    say_report_lines(health, kLines);
    say("Uptime:    ", uptime_text(get(health, "uptime", nb::int_(0))));
    nb::object check = get(health, "health_check", nb::dict());
    // A missing or empty health_check skips both the Healthy and the Memory lines.
    if (truthy(check)) {
      say("Healthy:   ", truthy(get(check, "healthy", nb::bool_(false))) ? "Yes" : "No");
      nb::object memory = get(check, "memory_mb", nb::int_(0));
      // A memory of 0, or none reported, prints nothing. For example, 512.4 prints "Memory:    512
      // MB".
      if (truthy(memory)) say("Memory:    ", pyfmt::format(memory, ".0f"), " MB");
    }
    say("MMC:       ", availability(mmc_available(health)));
  });
}

nb::object cmd_server_mmc(nb::handle args) {
  return against_server(args, [](nb::handle base) {
    nb::object status = ask(base, "/api/mmc/status");
    // An absent "available" counts as unavailable.
    bool available = truthy(get(status, "available", nb::bool_(false)));
    say("MMC:       ", availability(available));
    // The usage line appears only when backend is exactly "cloud"; any other or missing back-end
    // omits it.
    if (get(status, "backend", nb::none()).equal(nb::str("cloud"))) {
      say(quota_text(kUsageLine, status));
    }
    // The detect hint appears only when available; otherwise the offline note appears.
    say(available ? kMmcDetectHint : kMmcOfflineNote);
  });
}

}  // namespace

constexpr const char* kCmdServerHealthDoc =
    R"(server health: prints a running server's detailed health.

Status, versions, region, threads, request and error counts, uptime, the
health monitor's verdict and memory, and whether make/model/colour
enrichment is available, from GET /api/health?detailed=true. An unreachable
server prints one line saying so.

Args:
    args: the parsed options: host and port of the server (None for
        127.0.0.1 and 8000).

Returns:
    False when the server could not be reached or answered an error (the
    console then exits with status 1); None otherwise.)";

constexpr const char* kCmdServerMmcDoc =
    R"(server mmc: prints whether a running server can enrich plates.

Availability from GET /api/mmc/status, the cloud service's usage today for
the cloud back-end, and a hint. An unreachable server prints one line
saying so.

Args:
    args: the parsed options: host and port of the server (None for
        127.0.0.1 and 8000).

Returns:
    False when the server could not be reached or answered an error (the
    console then exits with status 1); None otherwise.)";

void register_server_health(nb::module_& m) {
  m.def("cmd_server_health", &cmd_server_health,
        nb::sig("def cmd_server_health(args: argparse.Namespace) -> bool | None"), "args"_a.none(),
        kCmdServerHealthDoc);
  m.def("cmd_server_mmc", &cmd_server_mmc,
        nb::sig("def cmd_server_mmc(args: argparse.Namespace) -> bool | None"), "args"_a.none(),
        kCmdServerMmcDoc);
}

}  // namespace kanpr::cli
