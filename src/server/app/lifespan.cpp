// The start-up and shut-down hook: folders, history database, models, ready
// line, health monitor and tool endpoint in; the reverse order out.
#include <nanobind/stl/string.h>

#if defined(__linux__)
#include <malloc.h>
#endif

#include "app.hpp"
#include "kanpr/model_names.hpp"
#include "kanpr/private_files.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/quietly.hpp"
#include "kanpr/scope.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kReady = "Server ready on {}:{} (threads={}, backend={})";
constexpr const char* kShuttingDown = "Server shutting down";
constexpr const char* kHistoryFile = "server_history.db";
constexpr const char* kDaemonModule = "kestrova_anpr.kestrova_anpr_server_daemon";
// Recognitions still running at shut-down get this long to finish before the
// make/model/colour back-end they may be using is closed.
constexpr double kRunningWorkWait = 10.0;
// How often the serving HTTP server's exit flag is read (uvicorn reads it as often).
constexpr double kExitFlagPoll = 0.1;
constexpr const char* kWatcherAttr = "kt_anpr_exit_watcher";
// Copies the history's journal into its file and empties it, waiting for
// readers still in it.
constexpr const char* kFoldJournal = "PRAGMA wal_checkpoint(TRUNCATE)";
// glibc gives each new thread an arena of its own, up to eight per core, and
// the server runs dozens of threads (recognition workers, the loop's database
// threads, the framework's file threads). Blocks freed in one arena between
// others still held leave free pages it never hands back: over a long run
// resident memory grew about 400 bytes a request while the memory in use
// stayed flat. With two arenas it stays flat, at the same throughput.
constexpr int kAllocatorArenas = 2;

// The HTTP server that runs this process and ends on a signal through an exit
// handler method of its own carrying a `should_exit` flag (uvicorn installs
// one on the main thread); none for any other host.
nb::object signalled_server() {
  nb::object signal = import("signal");
  nb::object handler = signal.attr("getsignal")(signal.attr("SIGTERM"));
  nb::object owner = nb::getattr(handler, "__self__", nb::none());
  if (owner.is_none() || !nb::hasattr(owner, "should_exit")) return nb::none();
  return owner;
}

void resolve(nb::handle future) {
  if (!truthy(future.attr("done")())) future.attr("set_result")(nb::none());
}

aio::Next watch_exit_flag(nb::handle server, nb::handle stopping, nb::object) {
  if (truthy(stopping.attr("done")())) return aio::value(nb::none());
  if (truthy(server.attr("should_exit"))) {
    resolve(stopping);
    return aio::value(nb::none());
  }
  return aio::wait_for(aio::sleep(kExitFlagPoll));
}

// The server finishes open requests before it leaves this hook, and a
// live-event stream never finishes by itself: the application's stopping
// notice resolves as soon as the server begins to stop, so the streams end
// then instead of being cut off at the end of the grace period.
void watch_for_stop(nb::handle app) {
  nb::object app_state = app.attr("state");
  nb::object stopping = import("asyncio").attr("get_running_loop")().attr("create_future")();
  nb::setattr(app_state, kStoppingAttr, stopping);
  nb::object server = signalled_server();
  if (server.is_none()) return;
  nb::object watch = aio::loop(aio::hold(&watch_exit_flag, server, stopping));
  nb::setattr(app_state, kWatcherAttr, import("asyncio").attr("ensure_future")(watch));
}

void end_watch(nb::handle app) {
  nb::object app_state = app.attr("state");
  nb::object stopping = nb::getattr(app_state, kStoppingAttr, nb::none());
  if (!stopping.is_none()) resolve(stopping);
  nb::object watcher = nb::getattr(app_state, kWatcherAttr, nb::none());
  if (!watcher.is_none()) watcher.attr("cancel")();
}

aio::Next started(nb::handle app, nb::object) {
  watch_for_stop(app);
  return aio::value(nb::none());
}

// Before the serving threads first allocate: an arena once made is kept.
void share_allocator_arenas() {
#if defined(M_ARENA_MAX)
  mallopt(M_ARENA_MAX, kAllocatorArenas);
#endif
}

nb::object start(const Values& values, nb::handle app) {
  share_allocator_arenas();
  nb::object state = mod.attr("state");
  nb::object config_dir = mod.attr("Path")(mod.attr("get_config_dir")());
  config_dir.attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
  // The log holds every plate read: the owner's alone, like the history; a
  // folder left open by an earlier run is narrowed with all it holds.
  nb::object logs_dir = config_dir.attr("joinpath")("logs");
  private_folder(logs_dir);
  tighten_tree(logs_dir);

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
  return aio::then(mod.attr("_mcp_startup")(), aio::hold(&started, app));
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

// A clean stop leaves the history as one file: its journal folded in. What
// the journal held is safe either way, so a failure here only leaves it.
nb::object fold_history_journal() {
  nb::object db = nb::getattr(mod.attr("state"), "db", nb::none());
  if (db.is_none()) return nb::none();
  kanpr::quietly([&] {
    nb::object conn = db.attr("_get_conn")();
    auto closer = closing(conn);
    conn.attr("execute")(kFoldJournal).attr("fetchall")();
  });
  return nb::none();
}

nb::object stop() {
  return aio::then(mod.attr("_mcp_shutdown")(), [](nb::object) {
    nb::object monitor = mod.attr("health_monitor");
    if (truthy(monitor)) monitor.attr("stop")();
    nb::object pool = mod.attr("executor");
    return aio::wait_for(aio::in_thread([pool] {
      if (!pool.is_none()) {
        pool.attr("shutdown")(nb::arg("wait") = false);
        wait_for_workers(pool);
      }
      return fold_history_journal();
    }));
  });
}

// A background server's PID file names it until it ends; one that ends
// cleanly (also on a plain SIGTERM) takes the record with it. A record that
// names another process stays.
void forget_own_record() { import(kDaemonModule).attr("_forget_own_record")(); }

}  // namespace

nb::object make_lifespan(Values values) {
  return nb::cpp_function(
      [values](nb::handle app) {
        auto enter = aio::hold([values](nb::handle app) { return start(values, app); }, app);
        auto exit = aio::hold(
            [](nb::handle app, nb::object exc_type, nb::object, nb::object) {
              end_watch(app);
              // A failure inside the served span passes through without the
              // shut-down steps.
              if (!exc_type.is_none()) return aio::ready(nb::bool_(false));
              return aio::then(stop(), [](nb::object) {
                mod.attr("_release_mmc")();
                mod.attr("add_log")(kShuttingDown, "info");
                forget_own_record();
                return aio::value(nb::bool_(false));
              });
            },
            app);
        return aio::async_context(std::move(enter), std::move(exit));
      },
      nb::arg("app"), nb::name("lifespan"));
}

}  // namespace kanpr::server_app
