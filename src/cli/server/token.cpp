// `kt-anpr server token`: the local API token and a dashboard sign-in link.
// This is the one place that shows the token; nothing writes it to a log.
#include "kanpr/pyfmt.hpp"
#include "server/server.hpp"

namespace kanpr::cli {
using namespace nb::literals;

namespace {

constexpr const char* kTokenLine = "API token: {}";
constexpr const char* kLinkLine = "Dashboard sign-in: http://{}:{}/login#t={}";
constexpr const char* kBearerLine =
    "Scripts from other machines send it as:  Authorization: Bearer <token>";
constexpr const char* kRotatedLine =
    "New token written. Restart the server to use it: kt-anpr server restart";
constexpr const char* kDefaultHost = "127.0.0.1";
// Bind-all addresses are reached in a browser through the loopback address.
constexpr const char* kWildcardHosts[] = {"0.0.0.0", "::", ""};

nb::object shown_host(nb::handle host) {
  for (const char* wildcard : kWildcardHosts) {
    if (host.equal(nb::str(wildcard))) return nb::str(kDefaultHost);
  }
  return url_host(host);
}

}  // namespace

void server_token(nb::handle args) {
  nb::object ensure_api_token = import_name(kConfigModule, "ensure_api_token");
  nb::object load_config = import_name(kConfigModule, "load_config");
  nb::object rotate = nb::getattr(args, "rotate", nb::bool_(false));
  nb::object token = ensure_api_token("rotate"_a = rotate);
  nb::object server = get(load_config(), "server", nb::dict());
  nb::object host = shown_host(get(server, "host", nb::str(kDefaultHost)));
  nb::object port = get(server, "port", nb::int_(8000));
  say(pyfmt::fill(kTokenLine, token));
  say(pyfmt::fill(kLinkLine, host, port, token));
  say(kBearerLine);
  if (truthy(nb::getattr(args, "rotate", nb::bool_(false)))) say(kRotatedLine);
}

}  // namespace kanpr::cli
