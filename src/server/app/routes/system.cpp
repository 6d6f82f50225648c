// GET and PUT "/api/threads" (the worker pool's size and backlog, resized at
// run time) and GET "/api/config" (the configuration, secrets masked).
#include <nanobind/stl/string.h>

#include "app.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_app {
namespace {

constexpr int kMinThreads = 1;
constexpr int kMaxThreads = 32;
constexpr const char* kResized = "Thread pool resized: {} -> {}";
constexpr const char* kMask = "***";
// Keys whose name holds one of these words (in any case) are masked, at
// every depth of the configuration.
constexpr const char* kSecretWords[] = {"secret", "key", "token", "password", "signature"};

nb::object backlog(nb::handle pool) {
  if (pool.is_none()) return nb::int_(0);
  nb::object queue = nb::getattr(pool, "_work_queue", nb::none());
  return queue.is_none() ? nb::object(nb::int_(0)) : queue.attr("qsize")();
}

bool in_range(nb::handle count) {
  return PyObject_RichCompareBool(count.ptr(), nb::int_(kMinThreads).ptr(), Py_GE) == 1 &&
         PyObject_RichCompareBool(count.ptr(), nb::int_(kMaxThreads).ptr(), Py_LE) == 1;
}

bool is_secret(nb::handle key) {
  if (!nb::isinstance<nb::str>(key)) return false;
  std::string lower = nb::cast<std::string>(key.attr("lower")());
  for (const char* word : kSecretWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

nb::object masked(nb::handle value) {
  if (nb::isinstance<nb::dict>(value)) {
    nb::dict out;
    for (auto [key, item] : nb::borrow<nb::dict>(value))
      out[key] = is_secret(key) ? nb::object(nb::str(kMask)) : masked(item);
    return out;
  }
  if (nb::isinstance<nb::list>(value) || nb::isinstance<nb::tuple>(value)) {
    nb::list out;
    for (nb::handle item : value) out.append(masked(item));
    return out;
  }
  return nb::borrow(value);
}

nb::object get_config(nb::args, nb::kwargs) {
  return aio::ready(masked(mod.attr("state").attr("config")));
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
