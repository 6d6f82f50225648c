// Small factories over the async bridge so tests can drive each primitive
// from Python: chains, endpoints, ASGI apps, async iterators and contexts.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <memory>

#include "kanpr/aio.hpp"
#include "kanpr/py.hpp"

namespace nb = nanobind;
namespace aio = kanpr::aio;

namespace {

// A Python callback's result: awaited when it is awaitable.
aio::Next hand_on(nb::object result) {
  if (nb::hasattr(result, "__await__")) return aio::wait_for(std::move(result));
  return aio::value(std::move(result));
}

// Calls a Python callback without arguments, when the step runs.
aio::Next call_now(nb::handle fn, nb::object) { return hand_on(fn()); }

// Calls a Python callback on the value a step gets.
aio::Next call_on(nb::handle fn, nb::object v) { return hand_on(fn(v)); }

nb::object chain_then(nb::object awaitable, nb::object fn) {
  return aio::then(std::move(awaitable), aio::hold(&call_on, fn));
}

nb::object chain_on_error(nb::object awaitable, nb::object exc_type, nb::object fn) {
  return aio::on_error(
      std::move(awaitable), exc_type,
      aio::hold([](nb::handle fn, nb::python_error& e) { return hand_on(fn(e.value())); }, fn));
}

nb::object chain_finally(nb::object awaitable, nb::object fn) {
  return aio::finally(std::move(awaitable), aio::hold([](nb::handle fn) { fn(); }, fn));
}

nb::object gather(nb::list awaitables) {
  std::vector<nb::object> aws;
  for (nb::handle a : awaitables) aws.push_back(nb::borrow(a));
  return aio::gather(std::move(aws));
}

// Collects the items of an async iterable; `fn` (optional) runs on each.
nb::object collect(nb::object aiterable, nb::object fn) {
  nb::list items;
  nb::object done = aio::for_each(
      std::move(aiterable), aio::hold(
                                [](nb::handle items, nb::handle fn, nb::object item) {
                                  items.attr("append")(item);
                                  return fn.is_none() ? aio::value(nb::none()) : hand_on(fn(item));
                                },
                                items, fn));
  return aio::then(
      std::move(done),
      aio::hold([](nb::handle items, nb::object) { return aio::value(nb::borrow(items)); }, items));
}

// Counts down from n-1 to 0, sleeping `delay` seconds before each item.
nb::object countdown(int n, double delay) {
  auto left = std::make_shared<int>(n);
  return aio::async_iterator([left, delay]() {
    return aio::then(aio::sleep(delay), [left](nb::object) {
      if (*left <= 0) aio::stop_async_iteration();
      return aio::value(nb::int_(--*left));
    });
  });
}

// An async iterator whose __anext__ awaits `fn()` for each item (fn raises
// StopAsyncIteration to end it).
nb::object stream(nb::object fn) {
  return aio::async_iterator(aio::hold(
      [](nb::handle fn) { return aio::then(aio::ready(nb::none()), aio::hold(&call_now, fn)); },
      fn));
}

// params: (name, annotation, default) triples; inspect.Parameter.empty means none given.
nb::object endpoint(std::string name, nb::list params, nb::object fn, bool is_async,
                    nb::object doc) {
  nb::object empty = kanpr::import("inspect").attr("Parameter").attr("empty");
  aio::EndpointSpec spec;
  spec.name = name;
  spec.module = "tests";
  spec.is_async = is_async;
  if (!doc.is_none()) spec.doc = nb::cast<std::string>(doc);
  for (nb::handle p : params) {
    aio::Param param;
    param.name = nb::cast<std::string>(p[0]);
    if (!p[1].is(empty)) param.annotation = nb::borrow(p[1]);
    if (!p[2].is(empty)) param.default_value = nb::borrow(p[2]);
    spec.params.push_back(std::move(param));
  }
  return aio::endpoint(
      spec, aio::hold(
                [is_async](nb::handle fn, nb::args args, nb::kwargs kwargs) -> nb::object {
                  if (!is_async) return fn(*args, **kwargs);
                  // The body runs when the endpoint's awaitable starts, not at call time.
                  return aio::then(
                      aio::ready(nb::none()),
                      aio::hold([](nb::handle fn, nb::handle args, nb::handle kwargs,
                                   nb::object) { return hand_on(fn(*args, **kwargs)); },
                                fn, args, kwargs));
                },
                fn));
}

nb::object passthrough(nb::object app) {
  return aio::asgi_app("passthrough", "tests",
                       aio::hold([](nb::handle app, nb::object scope, nb::object receive,
                                    nb::object send) { return app(scope, receive, send); },
                                 app));
}

// An ASGI app that answers every HTTP request itself with a plain-text body.
nb::object answer(int status, nb::bytes body) {
  return aio::asgi_app("answer", "tests",
                       aio::hold(
                           [status](nb::handle body, nb::object, nb::object, nb::object send) {
                             nb::dict start, part;
                             start["type"] = "http.response.start";
                             start["status"] = status;
                             start["headers"] = nb::make_tuple(nb::make_tuple(
                                 nb::bytes("content-type"), nb::bytes("text/plain")));
                             part["type"] = "http.response.body";
                             part["body"] = body;
                             return aio::send_all(send, {start, part});
                           },
                           body));
}

nb::object context(nb::object enter, nb::object exit) {
  return aio::async_context(
      aio::hold(
          [](nb::handle enter) {
            return aio::then(aio::ready(nb::none()), aio::hold(&call_now, enter));
          },
          enter),
      aio::hold(
          [](nb::handle exit, nb::object et, nb::object ev, nb::object tb) {
            return aio::then(
                aio::ready(nb::none()),
                aio::hold([](nb::handle exit, nb::handle et, nb::handle ev, nb::handle tb,
                             nb::object) { return hand_on(exit(et, ev, tb)); },
                          exit, et, ev, tb));
          },
          exit));
}

}  // namespace

void register_aio_factories(nb::module_& m) {
  m.def("ready", &aio::ready, nb::arg("value").none());
  m.def("then", &chain_then);
  m.def("on_error", &chain_on_error);
  m.def("finally_", &chain_finally);
  m.def("gather", &gather);
  m.def("collect", &collect, nb::arg("aiterable"), nb::arg("fn").none() = nb::none());
  m.def("stream", &stream);
  m.def("countdown", &countdown, nb::arg("n"), nb::arg("delay") = 0.0);
  m.def("endpoint", &endpoint, nb::arg("name"), nb::arg("params"), nb::arg("fn"),
        nb::arg("is_async") = true, nb::arg("doc").none() = nb::none());
  m.def("passthrough", &passthrough);
  m.def("answer", &answer);
  m.def("context", &context);
  m.def("is_chain", [](nb::handle o) { return aio::is_chain(o); });
}
