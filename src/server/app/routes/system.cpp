// GET and PUT "/api/threads" (the worker pool's size and backlog, resized at
// run time) and GET "/api/config" (the configuration, secrets masked).
#include <nanobind/stl/string.h>

#include <cmath>

#include "kanpr/pyfmt.hpp"
#include "kanpr/secrets.hpp"
#include "kanpr/truth.hpp"
#include "routes.hpp"

namespace kanpr::server_app {
namespace {

constexpr int kMinThreads = 1;
constexpr int kMaxThreads = 32;
constexpr const char* kResized = "Thread pool resized: {} -> {}";
constexpr const char* kNaNText = "NaN";
constexpr const char* kInfinityText = "Infinity";
constexpr const char* kMinusInfinityText = "-Infinity";

nb::object backlog(nb::handle pool) {
  if (pool.is_none()) return nb::int_(0);
  nb::object queue = nb::getattr(pool, "_work_queue", nb::none());
  return queue.is_none() ? nb::object(nb::int_(0)) : queue.attr("qsize")();
}

bool in_range(nb::handle count) {
  return PyObject_RichCompareBool(count.ptr(), nb::int_(kMinThreads).ptr(), Py_GE) == 1 &&
         PyObject_RichCompareBool(count.ptr(), nb::int_(kMaxThreads).ptr(), Py_LE) == 1;
}

// JSON has no NaN or infinity, which the configuration may hold (it reads
// numbers as Python does, words for infinity included): in the answer they
// are the texts Python's JSON writes for them, which float() reads back.
nb::object json_carriable(nb::handle value) {
  if (PyFloat_Check(value.ptr())) {
    const double x = PyFloat_AS_DOUBLE(value.ptr());
    if (std::isnan(x)) return nb::str(kNaNText);
    if (std::isinf(x)) return nb::str(x > 0 ? kInfinityText : kMinusInfinityText);
  } else if (nb::isinstance<nb::dict>(value)) {
    for (nb::handle key : nb::list(value.attr("keys")())) value[key] = json_carriable(value[key]);
  } else if (nb::isinstance<nb::list>(value)) {
    const size_t n = nb::len(value);
    for (size_t i = 0; i < n; ++i) value[i] = json_carriable(value[i]);
  }
  return nb::borrow(value);
}

nb::object get_config(nb::args, nb::kwargs) {
  // The masked tree is a copy: its maps and lists may be changed.
  return aio::ready(json_carriable(masked_secrets(mod.attr("state").attr("config"))));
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
