// `kt-anpr server status`: whether the configured server runs and, when it
// does, what it reports about itself. Its probes carry no token.
#include <string>

#include "kanpr/pyfmt.hpp"
#include "server/server.hpp"

namespace kanpr::cli {
using namespace nb::literals;

namespace {

// Timeout handed to fetch_json on every probe. A full report makes at most two probes: health,
// then MMC status.
constexpr double kProbeTimeout = 5;
// Default for health fields the server leaves out. The mismatch check later compares against it,
// so a missing server version never raises the warning.
constexpr const char* kUnknown = "?";

// Printed in order. Only the middle line has a placeholder, and the installed version fills it.
constexpr const char* kNotRunningLines[] = {"Server is not running", "  Installed version: {}",
                                            "  Start with: kt-anpr server start --daemon"};
constexpr const char* kRunningLine = "Server running (PID: {})";
constexpr const char* kUrlLine = "  URL: {}";
constexpr const char* kMmcQuotaLine = "  MMC:      Available ({}/{} today, {} remaining)";
constexpr const char* kMmcErrorLine = "  MMC:      Error - {}";
constexpr const char* kMmcQuotaUnknown = "  MMC:      Available (quota unknown)";
constexpr const char* kMmcUnavailable = "  MMC:      Unavailable";
// Each line goes through pyfmt::fill with (running version, installed version). The explicit {0}
// and {1} pick which one a line shows.
constexpr const char* kMismatchLines[] = {
    "", "  WARNING: Version mismatch!", "    Running server:    {0}", "    Installed package: {1}",
    "    Run: kt-anpr server upgrade"};

// Rows are label, health key and a flag. The flag is set only for the two counters, and
// say_report_lines decides what it changes.
constexpr ReportLine kLines[] = {
    {"  OCR:      ", "ocr_version", false}, {"  Region:   ", "region", false},
    {"  Threads:  ", "threads", false},     {"  Requests: ", "requests_served", true},
    {"  Errors:   ", "errors", true},
};

// The path is appended to the URL as is, so it carries its own query string, as the health probe
// does. The GET has no body and an empty header dict.
nb::object probe(nb::handle url, const char* path) {
  return fetch_json(http_request(nb::str(url) + nb::str(path), "GET", nb::none(), nb::dict()),
                    kProbeTimeout);
}

void mmc_line(nb::handle url) {
  try {
    nb::object status = probe(url, "/api/mmc/status");
    // Only the "cloud" backend shows quota. Any other backend, or none at all, prints the error
    // line with the reported "error" text, or "unknown" when there is none.
    if (get(status, "backend", nb::none()).equal(nb::str("cloud"))) {
      say(quota_text(kMmcQuotaLine, status));
    } else {
      say(pyfmt::fill(kMmcErrorLine, get(status, "error", nb::str("unknown"))));
    }
  } catch (nb::python_error& err) {
    // Only errors that is_ordinary_error accepts become the "quota unknown" line. Any other error
    // leaves the status command.
    if (!is_ordinary_error(err)) throw;
    say(kMmcQuotaUnknown);
  }
}

void running_report(nb::handle url, nb::handle names) {
  nb::object health = probe(url, "/api/health?detailed=true");
  nb::object unknown = nb::str(kUnknown);
  nb::object version = get(health, "version", unknown);
  say("  Version:  ", shown(version));
  say("  Detector: ", shown(get(health, "detector_version", unknown)), " (",
      shown(get(health, "sdk_version", unknown)), ")");
  say_report_lines(health, kLines);
  say("  Uptime:   ", uptime_text(get(health, "uptime", nb::int_(0))));
  nb::object check = get(health, "health_check", nb::dict());
  // The default empty dict skips the whole section when the server sends no health_check.
  if (truthy(check)) {
    say("  Health:   ", truthy(get(check, "healthy", nb::bool_(false))) ? "OK" : "UNHEALTHY");
    nb::object memory = get(check, "memory_mb", nb::int_(0));
    // A zero or missing memory figure prints nothing. Otherwise ".0f" drops the fraction, e.g.
    // 512.4 shows as "512 MB".
    if (truthy(memory)) say("  Memory:   ", pyfmt::format(memory, ".0f"), " MB");
  }
  if (mmc_available(health)) {
    mmc_line(url);
  } else {
    say(kMmcUnavailable);
  }
  nb::object installed = names["get_installed_version"]();
  // The running side's unknown is "?", but the installed side's is the string "unknown". Both must
  // be known and differ, e.g. "1.2.0" against "1.3.0", to print the five warning lines.
  if (!version.equal(unknown) && !installed.equal(nb::str("unknown")) &&
      !version.equal(installed)) {
    for (const char* line : kMismatchLines) say(pyfmt::fill(line, version, installed));
  }
}

}  // namespace

void server_status(nb::handle names) {
  nb::object status = names["get_status"]();
  if (!truthy(status["running"])) {
    say(kNotRunningLines[0]);
    say(pyfmt::fill(kNotRunningLines[1], names["get_installed_version"]()));
    say(kNotRunningLines[2]);
    return;
  }
  say(pyfmt::fill(kRunningLine, status["pid"]));
  nb::object url = status["url"];
  say(pyfmt::fill(kUrlLine, url));
  // An ordinary error part-way through ends the report quietly, and lines already printed stay.
  // Other errors propagate.
  try {
    running_report(url, names);
  } catch (nb::python_error& err) {
    if (!is_ordinary_error(err)) throw;
  }
}

}  // namespace kanpr::cli
