// `kt-anpr mmc-backend`: shows or sets the configured make/model/colour
// back-end and asks a running server to switch at once.
#include "commands/commands.hpp"
#include "kanpr/pyfmt.hpp"
#include "server/server.hpp"

namespace kanpr::cli {
using namespace nb::literals;

namespace {

// This value is passed to fetch_json as the timeout of the live-switch request.
constexpr double kSwitchTimeout = 120;
// The first entry is a format string filled with the configured back-end. The second entry is
// printed as it is.
constexpr const char* kCurrentLines[] = {"\nCurrent MMC backend: {}",
                                         "Switch with: kt-anpr mmc-backend <cloud|local>"};
constexpr const char* kBadBackend = "✗ backend must be 'cloud' or 'local'";
constexpr const char* kSavedLine = "\n✅ MMC backend set to '{}' in server_config.yaml (was '{}').";
constexpr const char* kSwitchedLine = "   ↻ Live server switched to '{}' (no restart needed).";
constexpr const char* kSwitchFailed = "   ⚠️  Live switch reported failure; check server logs.";
// This line is filled with the host and port that were actually tried, after the defaults have
// been applied.
constexpr const char* kNoServerLine =
    "   (No running server on {}:{} — change applies on next `kt-anpr server start`.)";

// Tells the server at host:port to switch now; prints what came of it.
void live_switch(nb::handle args, nb::handle name) {
  // getattr with a None default lets a namespace that lacks host or port still work.
  nb::object host = nb::getattr(args, "host", nb::none());
  nb::object port = nb::getattr(args, "port", nb::none());
  if (!truthy(host)) host = nb::str("127.0.0.1");
  if (!truthy(port)) port = nb::int_(8000);
  try {
    nb::dict body;
    body["backend"] = name;
    nb::dict headers;
    headers["Content-Type"] = "application/json";
    nb::object url = pyfmt::fill("http://{}:{}/api/mmc/backend", url_host(host), port);
    // The body is serialised with json.dumps and encoded as UTF-8 bytes. For example, choosing
    // local sends {"backend": "local"}.
    nb::object data = nb::str(mod.attr("json").attr("dumps")(body)).attr("encode")("utf-8");
    nb::object answer = fetch_json(http_request(url, "PUT", data, headers), kSwitchTimeout);
    // A reply without a truthy "success" counts as a failure. On success, the reply's own
    // "backend" is reported, falling back to the name that was requested.
    if (truthy(get(answer, "success", nb::none()))) {
      say(pyfmt::fill(kSwitchedLine, get(answer, "backend", name)));
    } else {
      say(kSwitchFailed);
    }
  } catch (nb::python_error& err) {
    // Errors that is_ordinary_error accepts are reported as "no running server", and the saved
    // setting stays. Any other error is rethrown.
    if (!is_ordinary_error(err)) throw;
    say(pyfmt::fill(kNoServerLine, host, port));
  }
}

void cmd_mmc_backend(nb::handle args) {
  nb::object load_config = import_name(kConfigModule, "load_config");
  nb::object save_config = import_name(kConfigModule, "save_config");
  nb::object config = load_config();
  // A configuration without an "mmc" section or without a "backend" key reads as "cloud".
  nb::object current = get(get(config, "mmc", nb::dict()), "backend", nb::str("cloud"));
  nb::object name = nb::getattr(args, "backend", nb::none());
  // A None or empty back-end means show mode: the configuration is only read and never saved.
  if (name.is_none() || !truthy(name)) {
    say(pyfmt::fill(kCurrentLines[0], current));
    say(kCurrentLines[1]);
    return;
  }
  // The name is lower-cased before the check, so "LOCAL" is accepted and saved as "local".
  name = name.attr("lower")();
  if (!name.equal(nb::str("cloud")) && !name.equal(nb::str("local"))) {
    say(kBadBackend);
    return;
  }
  // setdefault creates the "mmc" section when it is missing and keeps any other keys already in
  // it.
  nb::object section = config.attr("setdefault")("mmc", nb::dict());
  section["backend"] = name;
  // Choosing either back-end also turns enrichment on.
  section["enabled"] = true;
  // The file is saved before the live switch is attempted, so the choice persists even when no
  // server answers.
  save_config(config);
  // The message names both values, for example "set to 'local' ... (was 'cloud')".
  say(pyfmt::fill(kSavedLine, name, current));
  live_switch(args, name);
}

}  // namespace

constexpr const char* kCmdMmcBackendDoc =
    R"(mmc-backend: shows or sets the server's make/model/colour back-end.

Without a back-end it prints the configured one. With "cloud" or "local"
(any case) it enables enrichment with that back-end in server_config.yaml
and asks a running server to switch at once (PUT /api/mmc/backend); with
no server running the change applies at the next start. Any other name is
refused with a message.

Args:
    args: the parsed options: backend (None to show), host and port of the
        running server (None for 127.0.0.1 and 8000).

Raises:
    OSError: the configuration file cannot be written.)";

void register_mmc_backend(nb::module_& m) {
  // "args"_a.none() lets Python pass None for args without the binding refusing it.
  m.def("cmd_mmc_backend", &cmd_mmc_backend,
        nb::sig("def cmd_mmc_backend(args: argparse.Namespace) -> None"), "args"_a.none(),
        kCmdMmcBackendDoc);
}

}  // namespace kanpr::cli
