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
}  // namespace

void server_token(nb::handle args) {
  nb::object ensure_api_token = import_name(kConfigModule, "ensure_api_token");
  nb::object rotate = nb::getattr(args, "rotate", nb::bool_(false));
  nb::object token = ensure_api_token("rotate"_a = rotate);
  LocalServer server = local_server();
  say(pyfmt::fill(kTokenLine, token));
  say(pyfmt::fill(kLinkLine, url_host(server.host), server.port, token));
  say(kBearerLine);
  if (truthy(nb::getattr(args, "rotate", nb::bool_(false)))) say(kRotatedLine);
}

}  // namespace kanpr::cli
