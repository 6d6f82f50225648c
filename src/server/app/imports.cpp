// The names the module takes from the standard library, the web framework and
// the configuration and database modules at load, and how it takes them.
#include "app.hpp"
#include "kanpr/console.hpp"

namespace kanpr::server_app {
namespace {

// The value _pkg_version takes when the version module, or its `__version__` name, cannot be
// imported.
constexpr const char* kUnknownVersion = "unknown";

// Sets m.<as> to the imported module, so that, for example, `np` below names numpy on this module.
void bind_module(nb::module_& m, const char* as, const char* module) {
  m.attr(as) = import(module);
}

}  // namespace

// Sets one attribute of m per name, each holding that name taken from `module`; for example,
// m.Path comes from pathlib.
void bind_names(nb::module_& m, const char* module, std::initializer_list<const char*> names) {
  for (const char* name : names) m.attr(name) = import_name(module, name);
}

void register_imports(nb::module_& m) {
  // Each of these modules is bound under its own name, unlike numpy below, which takes a shorter
  // one.
  for (const char* name : {"time", "base64", "asyncio", "threading", "json"})
    bind_module(m, name, name);
  bind_names(m, "datetime", {"datetime"});
  bind_names(m, "pathlib", {"Path"});
  bind_names(m, "collections", {"deque"});
  bind_names(m, "concurrent.futures", {"ThreadPoolExecutor"});
  bind_names(m, "contextlib", {"asynccontextmanager"});

  // Only a missing version module (or name) is absorbed.
  try {
    m.attr("_pkg_version") = import_name("kestrova_anpr._version", "__version__");
  } catch (nb::python_error& e) {
    // ModuleNotFoundError is a subclass of ImportError, so a missing module matches here; any
    // other error raised while loading the version module propagates and fails the load.
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("_pkg_version") = kUnknownVersion;
  }

  bind_module(m, "os", "os");
  bind_module(m, "sys", "sys");
  bind_module(m, "np", "numpy");
  bind_names(m, "PIL", {"Image"});
  bind_module(m, "io", "io");

  setup_windows_console();

  bind_names(m, "fastapi", {"FastAPI", "File", "UploadFile", "Request", "HTTPException", "Form"});
  bind_names(m, "fastapi.responses",
             {"JSONResponse", "HTMLResponse", "FileResponse", "StreamingResponse"});
  bind_names(m, "fastapi.staticfiles", {"StaticFiles"});
  bind_names(m, "fastapi.middleware.cors", {"CORSMiddleware"});
  bind_names(m, "starlette.middleware.base", {"BaseHTTPMiddleware"});

  bind_names(m, "kestrova_anpr.kestrova_anpr_server_config",
             {"load_config", "get_config_dir", "ensure_api_token"});
  bind_names(m, "kestrova_anpr.kestrova_anpr_server_db", {"ANPRDatabase"});
}

}  // namespace kanpr::server_app
