// `kt-anpr server region`: shows a running server's default and active region
// and its region groups, or changes the default region without a restart.
#include "kanpr/pyfmt.hpp"
#include "server/server.hpp"

namespace kanpr::cli {
using namespace nb::literals;

namespace {

constexpr const char* kChangedLine = "Region changed: {} → {}";
constexpr const char* kFailedLine = "Failed: {}";
constexpr const char* kErrorLine = "Error: {}";
constexpr const char* kCountryCodes = ", + 80 country codes";
constexpr const char* kFallbackGroups =
    "Available: univ, euplus, eu, asia, africa, oceania, exussr, na, korea, china, japan, + "
    "country codes";

// By default this is a GET with no body. A PUT with a non-empty dict makes _server_api send that
// dict as JSON.
nb::object call_api(nb::handle url, nb::handle method = nb::str("GET"),
                    nb::handle data = nb::none()) {
  return mod.attr("_server_api")(url, "method"_a = method, "data"_a = data);
}

// False when the server did not change its region (refused, unreachable).
bool change(nb::handle base, nb::handle name) {
  try {
    nb::dict body;
    body["region"] = name;
    // Sends the JSON body {"region": name} to /api/region.
    nb::object answer = call_api(nb::str(base) + nb::str("/api/region"), nb::str("PUT"), body);
    // A missing or falsy success prints the whole answer after "Failed:" and answers False.
    if (truthy(get(answer, "success", nb::none()))) {
      say(pyfmt::fill(kChangedLine, get(answer, "previous_region", nb::none()),
                      get(answer, "current_region", nb::none())));
      return true;
    }
    say(pyfmt::fill(kFailedLine, answer));
  } catch (nb::python_error& err) {
    if (!is_ordinary_error(err)) throw;
    // Unreachable servers and refusals with a status outside 2xx both print here and answer False.
    say(pyfmt::fill(kErrorLine, err.value()));
  }
  return false;
}

void groups(nb::handle base) {
  try {
    nb::object catalog = call_api(nb::str(base) + nb::str("/api/regions"));
    nb::object names = get(catalog, "internal_groups", nb::list());
    // An empty or missing list prints nothing at all: neither the joined line nor the fallback.
    if (!truthy(names)) return;
    nb::object joined = nb::str(", ").attr("join")(names);
    say("Available: ", joined, kCountryCodes);
  } catch (nb::python_error& err) {
    if (!is_ordinary_error(err)) throw;
    // The built-in list is printed only when the catalog request fails.
    say(kFallbackGroups);
  }
}

void show(nb::handle base) {
  try {
    nb::object setting = call_api(nb::str(base) + nb::str("/api/region"));
    // Shows "?" when the server names no default region.
    say("Region:    ", shown(get(setting, "default_region", nb::str("?"))));
    nb::object active = get(setting, "active_region", nb::none());
    // The active region is shown only when it is present and differs from the default; a missing
    // default compares as None.
    if (truthy(active) && !active.equal(get(setting, "default_region", nb::none()))) {
      say("Active:    ", shown(active));
    }
  } catch (nb::python_error& err) {
    if (!is_ordinary_error(err)) throw;
    // When the region cannot be read, the groups are not fetched. The command still answers None,
    // so a failed show does not fail the run.
    say(pyfmt::fill(kUnreachableLine, base, err.value()));
    return;
  }
  groups(base);
}

nb::object cmd_server_region(nb::handle args) {
  nb::object base = mod.attr("_server_base_url")(args);
  nb::object name = nb::getattr(args, "name", nb::none());
  // An empty name counts as no name and shows the region instead of changing it.
  if (!name.is_none() && truthy(name))
    return change(base, name) ? nb::object(nb::none()) : nb::object(nb::bool_(false));
  show(base);
  return nb::none();
}

}  // namespace

constexpr const char* kCmdServerRegionDoc =
    R"(server region: shows or changes a running server's default region.

With a name it sends PUT /api/region and prints "Region changed: {old} →
{new}"; without one it prints
the default region, the active one when it differs, and the region groups.
Failures print one line.

Returns:
    False when a change failed (refused by the server, or the server could
    not be reached), so the console exits with status 1; None otherwise.

Args:
    args: the parsed options: name (the new region, None to show), host and
        port of the server (None for 127.0.0.1 and 8000).)";

void register_server_region(nb::module_& m) {
  m.def("cmd_server_region", &cmd_server_region,
        nb::sig("def cmd_server_region(args: argparse.Namespace) -> bool | None"), "args"_a.none(),
        kCmdServerRegionDoc);
}

}  // namespace kanpr::cli
