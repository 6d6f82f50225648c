// kestrova_anpr_server_app: the server application module. The load binds
// names and globals in a fixed order; it builds no application, opens no
// file or socket and starts no thread.
#include <nanobind/nanobind.h>

#include "access/access.hpp"
#include "app.hpp"
#include "processing/processing.hpp"
#include "routes/routes.hpp"
#include "state/state.hpp"

namespace kanpr::server_app {

ModuleRef mod;

constexpr const char* kModuleDoc =
    R"(The REST server: its application, shared state and per-image processing.

create_app builds the FastAPI application that uvicorn serves. The module
keeps what one server process shares: ``state`` (a ServerState: models,
counters, configuration, history database, log), ``executor`` (the worker
pool recognition runs on) and ``health_monitor`` (the HealthMonitor once
started). init_models loads the configured models into state, process_image
reads one image and records it, add_log writes the server log and its live
events. Loading the module builds no application and starts nothing.)";

}  // namespace kanpr::server_app

NB_MODULE(kestrova_anpr_server_app, m) {
  using namespace kanpr::server_app;
  mod.bind(m);
  m.doc() = kModuleDoc;
  // The module's objects live until the interpreter ends.
  nb::set_leak_warnings(false);
  register_imports(m);
  register_checks(m);
  register_guard(m);
  register_sign_in_pages(m);
  register_schema(m);
  register_state(m);
  register_log(m);
  register_health(m);
  register_mmc(m);
  register_models(m);
  register_usage(m);
  register_ocr_cache(m);
  register_images(m);
  register_process_image(m);
  register_alerts(m);
  // The application factory with the parts it installs.
  register_pretty(m);
  register_sign_in(m);
  register_detection_routes(m);
  register_create_app(m);
  register_mcp_mount(m);
  register_mcp_sessions(m);
  register_read_deadline(m);
  register_quiet_disconnect(m);
  // The records routes' module-level helpers.
  register_enrichment(m);
  register_url_guard(m);
  register_region_check(m);
  register_answers(m);
}
