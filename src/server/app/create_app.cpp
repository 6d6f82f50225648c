// create_app: the web application with its worker pool, API token, hook,
// middleware layers and every route in its fixed order.
#include <nanobind/stl/string.h>

#include "app.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kTitle = "Kestrova ANPR Server";
constexpr const char* kDescription =
    "License Plate Detection and Recognition API with REST, MCP, and Web Dashboard interfaces.";
constexpr const char* kDefaultBindHost = "127.0.0.1";
constexpr int kDefaultThreads = 4;
constexpr int kDefaultHealthInterval = 30;
constexpr int kDefaultHealthMaxFailures = 3;
constexpr const char* kCorsMethods[] = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
constexpr const char* kExposedHeaders = "Mcp-Session-Id";

nb::object lookup(nb::handle map, const char* key, nb::object fallback) {
  return map.attr("get")(key, fallback);
}

nb::object create_app(nb::object config) {
  if (config.is_none()) config = mod.attr("load_config")();
  nb::object state = mod.attr("state");
  state.attr("config") = config;
  config = state.attr("config");

  auto values = std::make_shared<AppValues>();
  nb::object server_cfg = config["server"];
  values->threads = lookup(server_cfg, "threads", nb::int_(kDefaultThreads));
  set_global("executor", mod.attr("ThreadPoolExecutor")(nb::arg("max_workers") = values->threads));

  nb::object health_cfg = lookup(config, "health", nb::dict());
  values->health_enabled = lookup(health_cfg, "enabled", nb::bool_(true));
  values->health_interval = lookup(health_cfg, "interval", nb::int_(kDefaultHealthInterval));
  values->health_max_failures =
      lookup(health_cfg, "max_failures", nb::int_(kDefaultHealthMaxFailures));

  nb::object app = mod.attr("FastAPI")(
      nb::arg("title") = kTitle, nb::arg("description") = kDescription,
      nb::arg("version") = mod.attr("_pkg_version"), nb::arg("docs_url") = "/docs",
      nb::arg("redoc_url") = "/redoc", nb::arg("lifespan") = make_lifespan(values));

  nb::list cors_origins;
  nb::object origins = lookup(server_cfg, "cors_origins", nb::none());
  if (!origins.is_none() && truthy(origins))
    for (nb::handle o : origins) cors_origins.append(o);
  nb::list methods;
  for (const char* m : kCorsMethods) methods.append(nb::str(m));
  nb::list any_header, exposed;
  any_header.append(nb::str("*"));
  exposed.append(nb::str(kExposedHeaders));
  app.attr("add_middleware")(mod.attr("CORSMiddleware"), nb::arg("allow_origins") = cors_origins,
                             nb::arg("allow_methods") = methods,
                             nb::arg("allow_headers") = any_header,
                             nb::arg("expose_headers") = exposed);
  app.attr("add_middleware")(mod.attr("PrettyJSONMiddleware"));

  nb::object bind_host = lookup(server_cfg, "host", nb::str(kDefaultBindHost));
  state.attr("api_token") = mod.attr("ensure_api_token")();
  app.attr("add_middleware")(mod.attr("_AccessGuard"), nb::arg("bind_host") = bind_host,
                             nb::arg("token") = state.attr("api_token"),
                             nb::arg("allowed_origins") = cors_origins);
  if (!truthy(mod.attr("_is_loopback_host")(bind_host)))
    mod.attr("add_log")(kBoundBeyondLoopback, "warning");

  add_sign_in_routes(app);
  mod.attr("_mount_mcp")(app);
  add_page_routes(app);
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

void register_create_app(nb::module_& m) {
  m.def("create_app", &create_app, nb::arg("config").none() = nb::none());
}

}  // namespace kanpr::server_app
