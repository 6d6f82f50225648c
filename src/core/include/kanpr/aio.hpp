// The async bridge: lets C++ code take part in asyncio without Python source.
//
// - Awaitable chains: an object with the coroutine protocol (__await__, send,
//   throw, close) that waits on one awaitable after another, each step getting
//   the previous result. throw() reaches whatever the chain waits on, so
//   cancellation lands where the work is.
// - Endpoints: callables carrying a real inspect.Signature and, when async,
//   the coroutine-function marks, so web frameworks introspect them as they
//   would a Python function.
// - ASGI helpers, async iterators and async context managers.
//
// Every bridge object takes part in the cycle collector. The functions given
// to it capture plain C++ values only; the Python objects they use are
// handed over with `hold(fn, objects...)` and passed back as fn's first
// arguments, so the collector sees them (an application, its lifespan and
// its event streams refer to each other).
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "kanpr/gc.hpp"

namespace kanpr::aio {
namespace nb = nanobind;

// What a step hands on: a plain value, or an awaitable whose result the
// chain waits for before the next step.
struct Next {
  nb::object obj;
  bool awaits = false;
};
inline Next value(nb::object v) { return {std::move(v), false}; }
inline Next wait_for(nb::object awaitable) { return {std::move(awaitable), true}; }

using gc::hold;
using Step = gc::Fn<Next(nb::object)>;
using Handler = gc::Fn<Next(nb::python_error&)>;
using Cleanup = gc::Fn<void()>;

// An awaitable that finishes at once with `v`.
nb::object ready(nb::object v);
// Awaits `awaitable`, then runs `fn` on its result.
nb::object then(nb::object awaitable, Step fn);
// Awaits `awaitable`; when it fails with an instance of `exc_type`, the
// result of `fn` (given the error) takes its place.
nb::object on_error(nb::object awaitable, nb::handle exc_type, Handler fn);
// Awaits `awaitable`, then runs `fn` whatever the outcome (also on
// cancellation or close) and hands the outcome on.
nb::object finally(nb::object awaitable, Cleanup fn);
// A loop of steps: `fn` first gets None, then the result of each awaitable
// it hands back, until it returns a plain value, the loop's result. It stays
// flat however long it runs.
nb::object loop(Step fn);
// asyncio.gather over the awaitables, started when the result is first awaited.
nb::object gather(std::vector<nb::object> awaitables);
// asyncio.sleep(seconds).
nb::object sleep(double seconds);
// Async iteration: calls `fn` on every item of `async_iterable` (awaiting what
// it returns) until StopAsyncIteration; finishes with None.
nb::object for_each(nb::object async_iterable, Step fn);
// Awaits send(event) for each event in order (an ASGI answer written by hand).
nb::object send_all(nb::object send, std::vector<nb::object> events);

// Runs `fn` on the running loop's default thread pool; the awaitable gives
// its result (or its error). The loop keeps serving meanwhile.
nb::object in_thread(std::function<nb::object()> fn);

// Raises StopAsyncIteration, ending an async iterator's __anext__ chain.
[[noreturn]] void stop_async_iteration();

// True when `obj` is one of our awaitable chains.
bool is_chain(nb::handle obj);

// One parameter of an endpoint signature. An invalid `annotation` or
// `default_value` handle means "none given" (inspect.Parameter.empty).
struct Param {
  std::string name;
  nb::object annotation;
  nb::object default_value;
  bool keyword_only = false;
};

using Body = gc::Fn<nb::object(nb::args, nb::kwargs)>;

struct EndpointSpec {
  std::string name;
  std::string qualname;  // defaults to name
  std::string doc;       // empty: __doc__ is None
  std::string module;    // __module__; empty leaves the type's
  std::vector<Param> params;
  bool is_async = true;
};

// A callable with __signature__, __name__, __qualname__, __doc__ and, when
// async, the coroutine-function marks (3.12 and 3.11 forms). It binds to
// nothing as a class attribute (__get__ returns itself).
nb::object endpoint(const EndpointSpec& spec, Body body);

// The argument of a body's call at position `index` or passed by keyword as
// `name`; TypeError when the caller gave neither.
nb::object argument(const nb::args& args, const nb::kwargs& kwargs, size_t index, const char* name);

// An ASGI application object: fn(scope, receive, send) returns an awaitable.
using AsgiFn = gc::Fn<nb::object(nb::object, nb::object, nb::object)>;
nb::object asgi_app(const std::string& name, const std::string& module, AsgiFn fn);

// Makes an ASGI application object pass for ASGI 3 with uvicorn and
// Starlette's test client, which check iscoroutinefunction(app.__call__): the
// object's own `__call__` attribute becomes a coroutine function calling it.
// Its type needs instance attributes (nb::dynamic_attr) and gc::slots, as the
// object then refers to itself. asgi_app objects come marked.
void mark_asgi3(nb::handle app);

// An async iterator whose __anext__ returns `anext()` (an awaitable that
// ends the iteration by raising StopAsyncIteration).
using Make = gc::Fn<nb::object()>;
nb::object async_iterator(Make anext);

// An async context manager: __aenter__ returns `enter()`, __aexit__ returns
// `exit(exc_type, exc, tb)`; both awaitables.
using Exit = gc::Fn<nb::object(nb::object, nb::object, nb::object)>;
nb::object async_context(Make enter, Exit exit);

namespace detail {
// The module object that holds the bridge's Python types (shared by every
// extension module of the package).
nb::module_ types_scope();
}  // namespace detail

// State that several functions of one bridge object share (an event stream's
// request and queue, say), owned by a Python object of its own: the functions
// get that object through `hold` and read the state with `state<T>`, and the
// collector sees what the state refers to through `T::refs` (a `finalize()`
// of T runs before the collector breaks a cycle through it). A shared_ptr
// captured by the functions would hide it instead.
template <typename T, typename... Args>
nb::object make_state(const char* type_name, Args&&... args) {
  nb::handle type = nb::type<T>();
  if (!type.is_valid()) {
    nb::class_<T>(detail::types_scope(), type_name, nb::type_slots(gc::slots<T>()));
    type = nb::type<T>();
  }
  nb::object obj = nb::inst_alloc(type);
  new (nb::inst_ptr<T>(obj)) T(std::forward<Args>(args)...);
  nb::inst_mark_ready(obj);
  return obj;
}

template <typename T>
T& state(nb::handle obj) {
  return *nb::inst_ptr<T>(obj);
}

}  // namespace kanpr::aio
