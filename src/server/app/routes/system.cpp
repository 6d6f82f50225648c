// GET and PUT "/api/threads" (the worker pool's size and backlog, resized at
// run time) and GET "/api/config" (the configuration, secrets masked).
#include <nanobind/stl/string.h>

#include "kanpr/pyfmt.hpp"
#include "kanpr/secrets.hpp"
#include "kanpr/truth.hpp"
#include "routes.hpp"

namespace kanpr::server_app {
namespace {

constexpr int kMinThreads = 1;
constexpr int kMaxThreads = 32;
constexpr const char* kResized = "Thread pool resized: {} -> {}";

nb::object backlog(nb::handle pool) {
  if (pool.is_none()) return nb::int_(0);
  nb::object queue = nb::getattr(pool, "_work_queue", nb::none());
  return queue.is_none() ? nb::object(nb::int_(0)) : queue.attr("qsize")();
}

bool in_range(nb::handle count) {
  return PyObject_RichCompareBool(count.ptr(), nb::int_(kMinThreads).ptr(), Py_GE) == 1 &&
         PyObject_RichCompareBool(count.ptr(), nb::int_(kMaxThreads).ptr(), Py_LE) == 1;
}

nb::object get_config(nb::args, nb::kwargs) {
  return aio::ready(masked_secrets(mod.attr("state").attr("config")));
}

}  // namespace

void add_thread_routes(nb::handle app, Values values) {
  auto get_threads = [values](nb::args, nb::kwargs) {
    nb::dict r;
    r["threads"] = values->threads;
    r["active"] = backlog(mod.attr("executor"));
    return aio::ready(r);
  };
  auto set_threads = [values](nb::args args, nb::kwargs kwargs) {
    nb::object count = aio::argument(args, kwargs, 0, "count");
    if (!in_range(count)) refuse(kBadThreadCount);
    nb::object previous = values->threads;
    // The new pool takes every later submission at once; the old one
    // finishes what it was given off the event loop, and the answer waits
    // for it.
    nb::object old_pool = mod.attr("executor");
    set_global("executor", mod.attr("ThreadPoolExecutor")(nb::arg("max_workers") = count));
    mod.attr("state").attr("config")["server"]["threads"] = count;
    values->threads = count;
    nb::object drained = old_pool.is_none() ? aio::ready(nb::none()) : aio::in_thread([old_pool] {
      return old_pool.attr("shutdown")(nb::arg("wait") = true);
    });
    return aio::then(std::move(drained), [previous, count](nb::object) {
      mod.attr("add_log")(pyfmt::fill(kResized, previous, count), "info");
      nb::dict r;
      r["threads"] = count;
      r["previous"] = previous;
      return aio::value(r);
    });
  };
  add_route(app, {"GET", "/api/threads", "get_threads", "System"}, get_threads);
  add_route(app, {"PUT", "/api/threads", "set_threads", "System", {param("count", builtin("int"))}},
            set_threads);
}

void add_config_route(nb::handle app) {
  add_route(app, {"GET", "/api/config", "get_config", "System"}, &get_config);
}

}  // namespace kanpr::server_app
