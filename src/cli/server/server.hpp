// The `server` command family: lifecycle sub-commands handed to the process
// manager, the token and log views, the status report and the client
// sub-commands that talk to a running server over HTTP.
#pragma once

#include <span>
#include <string>

#include "cli.hpp"

namespace kanpr::cli {

// One plain-HTTP request built by urllib.request.Request, sent over a direct
// connection (no proxy) with `timeout` bounding the connect and each read.
// Returns the decoded JSON body of a 2xx answer; any other outcome raises:
// urllib.error.URLError (HTTPError for a status outside 2xx) before the
// answer, the reader's or the JSON decoder's error after it.
nb::object fetch_json(nb::handle request, double timeout);

// urllib.request.Request(url, data=body, headers=headers, method=method).
nb::object http_request(nb::handle url, const char* method, nb::handle body, nb::handle headers);

// --- what the reports share (report.cpp) ---------------------------------

// "0s" / "2m" / "1.5h": the uptime form of the status and health reports.
std::string uptime_text(nb::handle seconds);

// One line of a report: a label and the answer's value for `key`, shown as
// "?" when absent, or 0 for a counter.
struct ReportLine {
  const char* label;
  const char* key;
  bool counter;
};
void say_report_lines(nb::handle answer, std::span<const ReportLine> lines);

// Whether a health answer says make/model/colour is available; an older
// server tells it as "mmc_enabled".
bool mmc_available(nb::handle health);

// `pattern` filled with the make/model/colour calls today, the daily limit
// and the calls remaining (0 for each one absent).
nb::str quota_text(const char* pattern, nb::handle status);

// The line of a client sub-command whose server did not answer as expected.
inline constexpr const char* kUnreachableLine = "Error: Could not reach server at {} ({})";

// A value of a server's JSON answer as the reports print it: str(value).
inline nb::object shown(nb::handle value) { return nb::str(value); }

// d.get(key, fallback) of a JSON object.
nb::object get(nb::handle answer, const char* key, nb::handle fallback);

// Where this home's server is reached: the running server that its PID file
// records, else the configuration's address (8000 when it names no port). A
// bind-all host is reached through the loopback; `running` tells which.
struct LocalServer {
  nb::object host, port;
  bool running;
};
LocalServer local_server();

void server_status(nb::handle names);
void server_token(nb::handle args);
void server_logs(nb::handle args, nb::handle get_config_dir);

}  // namespace kanpr::cli
