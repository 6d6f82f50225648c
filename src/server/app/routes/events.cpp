// GET "/api/logs" (the newest server log entries) and GET "/api/events"
// (log entries and watchlist alerts as server-sent events).
#include <nanobind/stl/string.h>

#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"
#include "routes.hpp"

namespace kanpr::server_app {
namespace {

constexpr int kMaxLogs = 500;
constexpr int kDefaultLogs = 100;
constexpr int kQueueSize = 100;
constexpr double kDrainPeriod = 0.5;
constexpr const char* kConnected = "event: connected\ndata: {}\n\n";

nb::object logs(nb::args args, nb::kwargs kwargs) {
  nb::object limit = aio::argument(args, kwargs, 0, "limit");
  nb::object entries = builtin("list")(mod.attr("state").attr("log_queue"));
  // Clamped to 1..500 on the Python integer, whatever its size.
  long long n = kMaxLogs;
  if (PyObject_RichCompareBool(limit.ptr(), nb::int_(kMaxLogs).ptr(), Py_LT) == 1)
    n = PyObject_RichCompareBool(limit.ptr(), nb::int_(1).ptr(), Py_LT) == 1
            ? 1
            : nb::cast<long long>(limit);
  Py_ssize_t size = nb::len(entries);
  Py_ssize_t start = size > n ? size - n : 0;
  nb::object newest = nb::steal(PyList_GetSlice(entries.ptr(), start, size));
  if (!newest.is_valid()) throw nb::python_error();
  return aio::ready(newest);
}

// The application's stopping notice (see the start-up hook), or none when
// the application was not started by one (a handler called on its own).
nb::object stopping_notice(nb::handle request) {
  nb::object app = nb::getattr(request, "app", nb::none());
  nb::object app_state = app.is_none() ? app : nb::getattr(app, "state", nb::none());
  return app_state.is_none() ? app_state : nb::getattr(app_state, kStoppingAttr, nb::none());
}

// One open event stream: its queue in _sse_subscribers from the first pull
// until the stream ends, however it ends (also when it is dropped or
// collected). It ends when the client leaves or the server begins to stop.
struct Stream {
  enum Phase { kSleep, kCheck, kChecked };
  nb::object request;
  nb::object stopping;
  nb::object queue;
  bool draining = false;
  Phase phase = kCheck;

  explicit Stream(nb::object r) : request(std::move(r)), stopping(stopping_notice(request)) {}
  ~Stream() { finalize(); }

  void refs(gc::Refs& r) {
    r(request);
    r(stopping);
    r(queue);
  }

  bool has_notice() const { return stopping.is_valid() && !stopping.is_none(); }
  bool server_stopping() const { return has_notice() && truthy(stopping.attr("done")()); }

  // The pause between two looks at the queue, cut short when the server
  // begins to stop.
  nb::object pause() const {
    if (!has_notice()) return aio::sleep(kDrainPeriod);
    nb::list notice;
    notice.append(stopping);
    return import("asyncio").attr("wait")(notice, nb::arg("timeout") = kDrainPeriod);
  }

  void finalize() {
    if (!Py_IsInitialized()) return;
    nb::gil_scoped_acquire gil;
    nb::error_scope keep;
    try {
      unsubscribe();
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("kanpr event stream clean-up");
    }
  }

  void subscribe() {
    queue = mod.attr("deque")(nb::arg("maxlen") = kQueueSize);
    mod.attr("_sse_subscribers").attr("append")(queue);
  }

  // Removes this very queue: list.remove would compare contents and could
  // take another stream's (equally empty) queue.
  void unsubscribe() {
    if (!queue.is_valid()) return;
    nb::object subscribers = mod.attr("_sse_subscribers");
    for (Py_ssize_t i = nb::len(subscribers) - 1; i >= 0; --i) {
      if (subscribers[i].is(queue)) {
        if (PySequence_DelItem(subscribers.ptr(), i) != 0) throw nb::python_error();
        break;
      }
    }
    queue.reset();
  }

  nb::object next_entry() {
    nb::object entry = queue.attr("popleft")();
    return nb::str(("data: " + pyfmt::json_dumps(entry) + "\n\n").c_str());
  }

  aio::Next step(nb::object got) {
    switch (phase) {
      case kSleep:
        phase = kCheck;
        return aio::wait_for(pause());
      case kCheck:
        phase = kChecked;
        return aio::wait_for(request.attr("is_disconnected")());
      case kChecked:
        break;
    }
    if (truthy(got) || server_stopping()) {
      unsubscribe();
      aio::stop_async_iteration();
    }
    if (nb::len(queue) > 0) {
      draining = true;
      return aio::value(next_entry());
    }
    phase = kCheck;
    return aio::wait_for(pause());
  }

  nb::object anext(nb::handle self);
};

aio::Next stream_step(nb::handle self, nb::object got) {
  return aio::state<Stream>(self).step(std::move(got));
}

aio::Next stream_failed(nb::handle self, nb::python_error& e) {
  aio::state<Stream>(self).unsubscribe();
  throw nb::python_error(std::move(e));
}

nb::object stream_anext(nb::handle self) { return aio::state<Stream>(self).anext(self); }

nb::object Stream::anext(nb::handle self) {
  if (!queue.is_valid()) {
    subscribe();
    return aio::ready(nb::str(kConnected));
  }
  if (draining) {
    if (nb::len(queue) > 0) {
      try {
        return aio::ready(next_entry());
      } catch (nb::python_error&) {
        unsubscribe();  // an entry that is not JSON ends this stream
        throw;
      }
    }
    draining = false;
    phase = kSleep;
  } else {
    phase = kCheck;
  }
  nb::object chunk = aio::loop(aio::hold(&stream_step, self));
  return aio::on_error(std::move(chunk), PyExc_BaseException, aio::hold(&stream_failed, self));
}

nb::object sse_events(nb::args args, nb::kwargs kwargs) {
  nb::object stream =
      aio::make_state<Stream>("EventStream", aio::argument(args, kwargs, 0, "request"));
  nb::object body = aio::async_iterator(aio::hold(&stream_anext, stream));
  nb::dict headers;
  headers["Cache-Control"] = "no-cache";
  headers["X-Accel-Buffering"] = "no";
  return aio::ready(mod.attr("StreamingResponse")(body, nb::arg("media_type") = "text/event-stream",
                                                  nb::arg("headers") = headers));
}

}  // namespace

void add_log_routes(nb::handle app) {
  add_route(app,
            {"GET",
             "/api/logs",
             "logs",
             "System",
             {param("limit", builtin("int"), nb::int_(kDefaultLogs))}},
            &logs);
  add_route(app, {"GET", "/api/events", "sse_events", "System", {request_param()}}, &sse_events);
}

}  // namespace kanpr::server_app
