// create_app: the web application with its worker pool, API token, hook,
// middleware layers and every route in its fixed order.
#include <nanobind/stl/string.h>

#include "access/access.hpp"
#include "app.hpp"
#include "kanpr/truth.hpp"
#include "routes/routes.hpp"

namespace kanpr::server_app {
namespace {

// Name and summary that FastAPI shows on the API description pages.
constexpr const char* kTitle = "Kestrova ANPR Server";
constexpr const char* kDescription =
    "License Plate Detection and Recognition API with REST, MCP, and Web Dashboard interfaces.";
// With no "host" in the "server" section the server binds to the loopback, where the access guard
// admits requests without the API token.
constexpr const char* kDefaultBindHost = "127.0.0.1";
constexpr int kDefaultThreads = 4;
constexpr int kDefaultHealthInterval = 30;
constexpr int kDefaultHealthMaxFailures = 3;
// Methods a configured cross-origin caller may use; "*" below admits any request header.
constexpr const char* kCorsMethods[] = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
// Exposed so a browser script on an allowed origin can read the tool endpoint's session id from a
// response.
constexpr const char* kExposedHeaders = "Mcp-Session-Id";
constexpr const char* kBoundBeyondLoopback =
    "Bound beyond this machine: requests need the API token (kt-anpr server token)";

// map.get(key, fallback): the fallback only stands in for a missing key, so a key present with
// None yields None.
nb::object lookup(nb::handle map, const char* key, nb::object fallback) {
  return map.attr("get")(key, fallback);
}

nb::object create_app(nb::object config) {
  // No configuration given: load it afresh, so each call may see a different file.
  if (config.is_none()) config = mod.attr("load_config")();
  nb::object state = mod.attr("state");
  state.attr("config") = config;
  // Read back from the state, so everything below works with the object the state holds.
  config = state.attr("config");

  // Shared by the lifespan hook and the health and thread routes; each create_app call gets its
  // own.
  auto values = std::make_shared<AppValues>();
  // A configuration without a "server" section raises KeyError here, before anything is built.
  nb::object server_cfg = config["server"];
  values->threads = lookup(server_cfg, "threads", nb::int_(kDefaultThreads));
  // Replaces the module's executor global on every call; the handlers find the pool there.
  set_global("executor", mod.attr("ThreadPoolExecutor")(nb::arg("max_workers") = values->threads));

  // The "health" section is optional; each of its keys falls back to the defaults above.
  nb::object health_cfg = lookup(config, "health", nb::dict());
  values->health_enabled = lookup(health_cfg, "enabled", nb::bool_(true));
  values->health_interval = lookup(health_cfg, "interval", nb::int_(kDefaultHealthInterval));
  values->health_max_failures =
      lookup(health_cfg, "max_failures", nb::int_(kDefaultHealthMaxFailures));

  // The framework's own /docs and /redoc pages would load their scripts from
  // public CDNs: add_docs_pages serves them with local copies instead.
  nb::object app = mod.attr("FastAPI")(
      nb::arg("title") = kTitle, nb::arg("description") = kDescription,
      nb::arg("version") = mod.attr("_pkg_version"), nb::arg("docs_url") = nb::none(),
      nb::arg("redoc_url") = nb::none(), nb::arg("lifespan") = make_lifespan(values));
  add_docs_pages(app);
  add_storage_error_handler(app);

  nb::list cors_origins;
  nb::object origins = lookup(server_cfg, "cors_origins", nb::none());
  // None or an empty value leaves the list empty: CORS then admits no other origin, and the guard
  // only a request's own.
  if (!origins.is_none() && truthy(origins))
    for (nb::handle o : origins) cors_origins.append(o);
  nb::list methods;
  for (const char* m : kCorsMethods) methods.append(nb::str(m));
  nb::list any_header, exposed;
  any_header.append(nb::str("*"));
  exposed.append(nb::str(kExposedHeaders));
  // Starlette puts each added middleware outside the earlier ones, so the last added runs first:
  // quiet disconnect, access guard, pretty-printer, CORS, then the route.
  app.attr("add_middleware")(mod.attr("CORSMiddleware"), nb::arg("allow_origins") = cors_origins,
                             nb::arg("allow_methods") = methods,
                             nb::arg("allow_headers") = any_header,
                             nb::arg("expose_headers") = exposed);
  app.attr("add_middleware")(mod.attr("PrettyJSONMiddleware"));

  nb::object bind_host = lookup(server_cfg, "host", nb::str(kDefaultBindHost));
  // Made before the guard is built, since the guard copies it; the sign-in route reads it again
  // from the state.
  state.attr("api_token") = mod.attr("ensure_api_token")();
  // The CORS origins double as the origins the guard lets through.
  app.attr("add_middleware")(mod.attr("_AccessGuard"), nb::arg("bind_host") = bind_host,
                             nb::arg("token") = state.attr("api_token"),
                             nb::arg("allowed_origins") = cors_origins);
  // Outside every other layer, so no disconnect reaches the server's error log.
  app.attr("add_middleware")(mod.attr("_quiet_disconnect"));
  // Only logged: a non-loopback bind still starts, relying on the token check.
  if (!truthy(mod.attr("_is_loopback_host")(bind_host)))
    mod.attr("add_log")(kBoundBeyondLoopback, "warning");

  // Routes match in the order they are added, so this order decides which route answers a path
  // that two could match.
  add_sign_in_routes(app);
  mod.attr("_mount_mcp")(app);
  add_dashboard_route(app);
  add_image_route(app);
  add_health_route(app, values);
  add_region_routes(app);
  add_models_route(app);
  add_detection_routes(app);
  add_mmc_routes(app);
  add_log_routes(app);
  add_thread_routes(app, values);
  add_health_check_route(app);
  add_config_route(app);
  return app;
}

}  // namespace

constexpr const char* kCreateAppDoc =
    R"(Builds the REST server's ASGI application, ready to hand to uvicorn.

The configuration becomes state.config; ``executor`` becomes a new worker
pool of the "server" section's ``threads`` (default 4) and state.api_token
the server's API token (made when there is none). A request whose client
leaves before it has been read ends quietly, without an answer. A request
passes the access guard (a server bound to a loopback address admits only loopback host
names; any other needs the API token outside its public paths), then the
JSON pretty-printer, then CORS (the "server" section's ``cors_origins``),
then its route. The sign-in, dashboard, image, health, region, model,
recognition, history, statistics, watchlist, alert, make/model/colour, log,
live-event, worker-thread and configuration routes are registered, and the
tool endpoint is mounted at "/mcp" when the MCP library is present.
Nothing is loaded yet: on start-up the application opens the history
database, creates the results folder, loads the models and starts the health
monitor; on shut-down it undoes these in reverse.

Args:
    config: the configuration tree; None to load it with load_config().

Returns:
    The fastapi.FastAPI application.

Raises:
    KeyError: the configuration has no "server" section.
    OSError: the API token cannot be written.)";

void register_create_app(nb::module_& m) {
  // The signature shown to Python; config may be omitted or None.
  m.def("create_app", &create_app,
        nb::sig("def create_app(config: dict[str, typing.Any] | None = None) -> "
                "fastapi.FastAPI"),
        nb::arg("config").none() = nb::none(), kCreateAppDoc);
}

}  // namespace kanpr::server_app
