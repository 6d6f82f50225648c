// kestrova_anpr_server_app: the server application module. The load binds
// names and globals in a fixed order; it builds no application, opens no
// file or socket and starts no thread.
#include <nanobind/nanobind.h>

#include "app.hpp"
#include "kanpr/truth.hpp"
#include "processing/processing.hpp"

namespace kanpr::server_app {

ModuleRef mod;

nb::object take(const char* module, const char* name) {
  nb::object m = import(module);
  nb::object value = nb::getattr(m, name, nb::handle());
  if (!value.is_valid()) {
    // `from package import submodule` imports the submodule; only its own
    // absence reads "cannot import name", a module missing inside it shows.
    std::string submodule = std::string(module) + "." + name;
    try {
      return import(submodule.c_str());
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ModuleNotFoundError) ||
          !nb::str(submodule.c_str()).equal(e.value().attr("name")))
        throw;
    }
    raise(PyExc_ImportError,
          std::string("cannot import name '") + name + "' from '" + module + "'");
  }
  return value;
}

std::string bytes_of(nb::handle b) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(b.ptr(), &data, &size) != 0) throw nb::python_error();
  return std::string(data, size);
}

nb::str file_in(nb::handle folder, nb::handle name) {
  nb::object os = import("os");
  return nb::str(os.attr("path").attr("join")(os.attr("fspath")(folder), name));
}

bool file_exists(nb::handle path) {
  return nb::cast<bool>(import("os").attr("path").attr("exists")(path));
}

void remove_file(nb::handle path) {
  try {
    import("os").attr("remove")(path);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
  }
}

nb::object text_or_empty(nb::handle value) {
  if (!value.is_valid() || value.is_none() || !truthy(value)) return nb::str("");
  return nb::borrow(value);
}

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
  register_pages(m);
  register_schema(m);
  register_state(m);
  register_log(m);
  register_health(m);
  register_mmc(m);
  register_models(m);
  register_usage(m);
  m.attr("_ocr_cache_lock") = kanpr::import("threading").attr("Lock")();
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
  register_read_deadline(m);
  // The records routes' module-level helpers.
  register_enrichment(m);
  register_url_guard(m);
  register_answers(m);
}
