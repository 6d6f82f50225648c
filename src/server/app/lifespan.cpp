// The start-up and shut-down hook: folders, history database, models, ready
// line, health monitor and tool endpoint in; the reverse order out.
#include <nanobind/stl/string.h>

#include "app.hpp"
#include "kanpr/models.hpp"
#include "kanpr/private_files.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kReady = "Server ready on {}:{} (threads={}, backend={})";
constexpr const char* kHistoryFile = "server_history.db";
// Recognitions still running at shut-down get this long to finish before the
// make/model/colour back-end they may be using is closed.
constexpr double kRunningWorkWait = 10.0;

nb::object start(const Values& values) {
  nb::object state = mod.attr("state");
  nb::object config_dir = mod.attr("Path")(mod.attr("get_config_dir")());
  config_dir.attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
  config_dir.attr("joinpath")("logs").attr("mkdir")(nb::arg("exist_ok") = true);

  nb::object config = state.attr("config");
  nb::object default_db = nb::str(config_dir.attr("joinpath")(kHistoryFile));
  nb::object db_path = config["storage"].attr("get")("database", default_db);
  state.attr("db") = mod.attr("ANPRDatabase")(db_path);

  // Saved pictures are the owner's alone; a folder left open by an earlier
  // run is narrowed with all it holds.
  nb::object results_dir = config_dir.attr("joinpath")("results");
  private_folder(results_dir);
  tighten_tree(results_dir);
  state.attr("results_dir") = results_dir;

  mod.attr("init_models")(state.attr("config"));

  config = state.attr("config");
  nb::object models = config.attr("get")("models", nb::dict());
  nb::object backend = models.attr("get")("backend", models::kDefaultBackend);
  nb::object server = config["server"];
  mod.attr("add_log")(pyfmt::fill(kReady, server["host"], server["port"], values->threads, backend),
                      "success");

  if (truthy(values->health_enabled)) {
    set_global("health_monitor",
               mod.attr("HealthMonitor")(state.attr("config"),
                                         nb::arg("interval") = values->health_interval,
                                         nb::arg("max_failures") = values->health_max_failures));
    mod.attr("health_monitor").attr("start")();
  }
  return aio::then(mod.attr("_mcp_startup")(), [](nb::object) { return aio::value(nb::none()); });
}

// Waits, up to kRunningWorkWait in all, for the worker threads of a pool
// that was told to shut down.
nb::object wait_for_workers(nb::object pool) {
  nb::object threads = nb::getattr(pool, "_threads", nb::none());
  if (threads.is_none()) return nb::none();
  nb::object monotonic = import("time").attr("monotonic");
  double deadline = nb::cast<double>(monotonic()) + kRunningWorkWait;
  for (nb::handle thread : builtin("list")(threads)) {
    double left = deadline - nb::cast<double>(monotonic());
    if (left <= 0) break;
    thread.attr("join")(left);
  }
  return nb::none();
}

nb::object stop() {
  return aio::then(mod.attr("_mcp_shutdown")(), [](nb::object) {
    nb::object monitor = mod.attr("health_monitor");
    if (truthy(monitor)) monitor.attr("stop")();
    nb::object pool = mod.attr("executor");
    if (pool.is_none()) return aio::value(nb::none());
    pool.attr("shutdown")(nb::arg("wait") = false);
    return aio::wait_for(aio::in_thread([pool] { return wait_for_workers(pool); }));
  });
}

}  // namespace

nb::object make_lifespan(Values values) {
  return nb::cpp_function(
      [values](nb::handle app) {
        return aio::async_context([values] { return start(values); },
                                  [](nb::object exc_type, nb::object, nb::object) {
                                    // A failure inside the served span passes through
                                    // without the shut-down steps.
                                    if (!exc_type.is_none()) return aio::ready(nb::bool_(false));
                                    return aio::then(stop(), [](nb::object) {
                                      mod.attr("_release_mmc")();
                                      mod.attr("add_log")(kShuttingDown, "info");
                                      return aio::value(nb::bool_(false));
                                    });
                                  });
      },
      nb::arg("app"), nb::name("lifespan"));
}

}  // namespace kanpr::server_app
