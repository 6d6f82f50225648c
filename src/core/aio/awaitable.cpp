// Awaitable chains: a C++ object speaking the coroutine protocol that waits
// on one awaitable after another, like a coroutine body made of steps.
#include <deque>
#include <optional>

#include "kanpr/aio.hpp"
#include "kanpr/py.hpp"

namespace kanpr::aio {
namespace {

struct Link {
  enum Kind { kThen, kCatch, kFinally, kEach };
  Kind kind = kThen;
  Step step;  // kThen: the next step; kEach: what runs on each item
  Handler handler;
  Cleanup cleanup;
  nb::object exc_type;  // kCatch: the class it catches
  nb::object items;     // kEach: the async iterator
  bool repeat = false;  // a kThen link that comes back after each awaitable it returns
  // kEach: what the link waits for next.
  enum Phase { kAskItem, kItem, kStepDone } phase = kAskItem;

  void refs(gc::Refs& r) {
    r(step);
    r(handler);
    r(cleanup);
    r(exc_type);
    r(items);
  }
};

// Where a chain stands between two awaits: a result or an error.
struct Outcome {
  std::optional<nb::object> result;
  std::optional<nb::python_error> error;

  void succeed(nb::object v) {
    error.reset();
    result = std::move(v);
  }
  void fail(nb::python_error&& e) {
    result.reset();
    error.emplace(std::move(e));
  }
  // Fails with the error being raised (PyErr_Occurred).
  void fail_pending() {
    result.reset();
    error.emplace();
  }
};

// Turns a C++ exception escaping a step into the pending Python error it
// stands for, so the chain treats it like any other failure.
nb::python_error to_python_error(const std::exception& e) {
  PyObject* type = PyExc_RuntimeError;
  if (auto* b = dynamic_cast<const nb::builtin_exception*>(&e)) {
    switch (b->type()) {
      case nb::exception_type::stop_iteration:
        type = PyExc_StopIteration;
        break;
      case nb::exception_type::index_error:
        type = PyExc_IndexError;
        break;
      case nb::exception_type::key_error:
        type = PyExc_KeyError;
        break;
      case nb::exception_type::value_error:
        type = PyExc_ValueError;
        break;
      case nb::exception_type::type_error:
        type = PyExc_TypeError;
        break;
      case nb::exception_type::attribute_error:
        type = PyExc_AttributeError;
        break;
      case nb::exception_type::import_error:
        type = PyExc_ImportError;
        break;
      case nb::exception_type::buffer_error:
        type = PyExc_BufferError;
        break;
      default:
        break;
    }
  } else if (dynamic_cast<const nb::cast_error*>(&e)) {
    type = PyExc_TypeError;
  }
  PyErr_SetString(type, e.what());
  return nb::python_error();
}

// Finishes a coroutine step with `v` as its result: StopIteration built so
// that a tuple or an exception instance comes back as the value itself.
[[noreturn]] void raise_stop_iteration(nb::handle v) {
  nb::object exc = nb::steal(PyObject_CallOneArg(PyExc_StopIteration, v.ptr()));
  if (!exc.is_valid()) throw nb::python_error();
  raise_instance(exc);
}

nb::object await_iter(nb::handle awaitable) {
  if (is_chain(awaitable)) return nb::borrow(awaitable);
  if (!nb::hasattr(awaitable, "__await__")) {
    std::string tn =
        nb::cast<std::string>(nb::handle((PyObject*)Py_TYPE(awaitable.ptr())).attr("__name__"));
    raise(PyExc_TypeError, "object " + tn + " can't be used in 'await' expression");
  }
  return awaitable.attr("__await__")();
}

}  // namespace

class Chain {
 public:
  nb::object source;   // awaitable to start with (invalid: start from `initial`)
  nb::object initial;  // the starting value when there is no source
  nb::object iter;     // the iterator currently waited on
  std::deque<Link> links;
  bool started = false;
  bool done = false;

  Chain() = default;
  Chain(Chain&&) = default;
  Chain& operator=(Chain&&) = default;
  // A chain dropped half-way still runs its clean-up steps and closes what
  // it waits on, as a coroutine does when it is garbage-collected.
  ~Chain() { close_quietly(); }

  // Cycle collection: a task waiting through a chain on a future that nobody
  // will set forms the cycle task -> chain -> future -> task. The collector
  // finalises the chain like a coroutine (close), then clears it.
  void finalize() { close_quietly(); }
  void refs(gc::Refs& r) {
    r(source);
    r(initial);
    r(iter);
    for (Link& link : links) r(link);
    if (r.dropping()) links.clear();
  }

  void close_quietly() {
    if (done || !Py_IsInitialized() || (!iter.is_valid() && !source.is_valid() && links.empty()))
      return;
    nb::error_scope keep;  // an error being raised elsewhere stays as it is
    try {
      close();
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("kanpr awaitable clean-up");
    } catch (...) {
    }
  }

  nb::object advance(bool throwing, nb::object arg);
  void close();

 private:
  void start(bool throwing, nb::handle arg, Outcome& out);
  std::optional<nb::object> forward(bool throwing, nb::handle arg, Outcome& out);
  bool run_links(Outcome& out);
  std::optional<Next> run_link(Link& link, Outcome& out);
  std::optional<Next> next_item(Link& link, Outcome& out);

  void close_source() {
    if (source.is_valid() && nb::hasattr(source, "close") && !is_chain(source)) {
      try {
        source.attr("close")();
      } catch (nb::python_error&) {
      }
    }
    source.reset();
  }
};

// One step of the coroutine protocol: hands `arg` (a value sent, or an
// exception thrown) to what the chain waits on, then runs the links that
// follow until one hands back an awaitable to wait on or none are left.
nb::object Chain::advance(bool throwing, nb::object arg) {
  if (done) {
    if (throwing) raise_instance(arg);
    raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
  }
  Outcome out;
  if (!started) start(throwing, arg, out);
  for (;;) {
    if (iter.is_valid()) {
      if (std::optional<nb::object> yielded = forward(throwing, arg, out)) return *yielded;
    }
    throwing = false;
    arg = nb::none();
    if (run_links(out)) continue;
    done = true;
    if (out.error) {
      // As in a coroutine body: a StopIteration escaping a step would read
      // as the chain's return, so it ends the chain as a RuntimeError.
      if (out.error->matches(PyExc_StopIteration))
        nb::raise_from(*out.error, PyExc_RuntimeError, "coroutine raised StopIteration");
      throw std::move(*out.error);
    }
    raise_stop_iteration(*out.result);
  }
}

void Chain::start(bool throwing, nb::handle arg, Outcome& out) {
  started = true;
  if (throwing) {
    close_source();
    out.fail(error_of(arg));
  } else if (!arg.is_none()) {
    done = true;
    raise(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
  } else if (source.is_valid()) {
    try {
      iter = await_iter(source);
    } catch (nb::python_error& e) {
      out.fail(std::move(e));
    }
    source.reset();
  } else {
    out.succeed(initial.is_valid() ? std::move(initial) : nb::none());
  }
}

// Hands a sent value or a thrown exception to the iterator waited on. Gives
// back what it yields; once it has finished, records how in `out`.
std::optional<nb::object> Chain::forward(bool throwing, nb::handle arg, Outcome& out) {
  if (!throwing) {
    PyObject* yielded = nullptr;
    PySendResult r = PyIter_Send(iter.ptr(), arg.ptr(), &yielded);
    if (r == PYGEN_NEXT) return nb::steal(yielded);
    iter.reset();
    if (r == PYGEN_RETURN)
      out.succeed(nb::steal(yielded));
    else
      out.fail_pending();
    return std::nullopt;
  }
  if (PyErr_GivenExceptionMatches(arg.ptr(), PyExc_GeneratorExit)) {
    // As `yield from` does: GeneratorExit closes what is waited on (an
    // already finished coroutine closes silently) and then ends the chain.
    nb::object closer = nb::getattr(iter, "close", nb::handle());
    iter.reset();
    try {
      if (closer.is_valid()) closer();
      out.fail(error_of(arg));
    } catch (nb::python_error& e) {
      out.fail(std::move(e));
    }
    return std::nullopt;
  }
  nb::object thrower = nb::getattr(iter, "throw", nb::handle());
  if (!thrower.is_valid()) {
    iter.reset();
    out.fail(error_of(arg));
    return std::nullopt;
  }
  try {
    return thrower(arg);
  } catch (nb::python_error& e) {
    iter.reset();
    if (e.matches(PyExc_StopIteration))
      out.succeed(e.value().attr("value"));
    else
      out.fail(std::move(e));
  }
  return std::nullopt;
}

// Runs links on `out` until one hands back an awaitable (now waited on:
// true) or none are left (false).
bool Chain::run_links(Outcome& out) {
  while (!links.empty()) {
    Link link = std::move(links.front());
    links.pop_front();
    try {
      std::optional<Next> next = run_link(link, out);
      if (!next) continue;
      if (!next->awaits) {
        out.succeed(std::move(next->obj));
        continue;
      }
      out.result.reset();
      iter = await_iter(next->obj);
      return true;
    } catch (nb::python_error& e) {
      out.fail(std::move(e));
    } catch (const std::exception& e) {
      out.fail(to_python_error(e));
    }
  }
  return false;
}

// What one link makes of the outcome so far: nothing (the outcome passes
// on), or a value or an awaitable that takes its place.
std::optional<Next> Chain::run_link(Link& link, Outcome& out) {
  switch (link.kind) {
    case Link::kThen: {
      if (out.error) return std::nullopt;
      Next next = link.step(*out.result);
      if (next.awaits && link.repeat) links.push_front(std::move(link));
      return next;
    }
    case Link::kCatch: {
      if (!out.error || !out.error->matches(link.exc_type)) return std::nullopt;
      nb::python_error caught = std::move(*out.error);
      out.error.reset();
      return link.handler(caught);
    }
    case Link::kFinally:
      link.cleanup();
      return std::nullopt;
    case Link::kEach:
      return next_item(link, out);
  }
  return std::nullopt;
}

// One turn of async iteration: the item asked for goes to the link's step,
// whose awaitable is waited on, then the next item is asked for; the link
// stays first in line until StopAsyncIteration ends it with None.
std::optional<Next> Chain::next_item(Link& link, Outcome& out) {
  if (out.error) {
    if (link.phase != Link::kItem || !out.error->matches(PyExc_StopAsyncIteration))
      return std::nullopt;
    out.error.reset();
    return value(nb::none());
  }
  if (link.phase == Link::kItem) {
    Next after = link.step(*out.result);
    if (after.awaits) {
      link.phase = Link::kStepDone;
      links.push_front(std::move(link));
      return after;
    }
  }
  nb::object item = link.items.attr("__anext__")();
  link.phase = Link::kItem;
  links.push_front(std::move(link));
  return wait_for(std::move(item));
}

void Chain::close() {
  if (done) return;
  nb::object exit = nb::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
  try {
    advance(true, exit);
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_GeneratorExit) || e.matches(PyExc_StopIteration)) return;
    throw;
  }
  done = true;
  raise(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
}

namespace {

nb::handle chain_type() {
  nb::handle t = nb::type<Chain>();
  if (t.is_valid()) return t;
  nb::class_<Chain>(detail::types_scope(), "Awaitable",
                    "A chain of awaited steps driven by the coroutine protocol.",
                    nb::type_slots(gc::slots<Chain>()))
      .def("__await__", [](nb::handle self) { return nb::borrow(self); })
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", [](Chain& c) { return c.advance(false, nb::none()); })
      .def(
          "send", [](Chain& c, nb::object v) { return c.advance(false, std::move(v)); },
          nb::arg("value").none())
      .def(
          "throw",
          [](Chain& c, nb::object typ, nb::object val, nb::object tb) {
            nb::object exc = typ;
            if (PyExceptionClass_Check(typ.ptr())) {
              int given = val.is_none() ? 0 : PyObject_IsInstance(val.ptr(), typ.ptr());
              if (given < 0) throw nb::python_error();
              exc = given ? val : (val.is_none() ? typ() : typ(val));
            }
            if (!PyExceptionInstance_Check(exc.ptr()))
              raise(PyExc_TypeError,
                    "exceptions must be classes or instances deriving from BaseException, not " +
                        nb::cast<std::string>(
                            nb::handle((PyObject*)Py_TYPE(typ.ptr())).attr("__name__")));
            if (!tb.is_none()) exc = exc.attr("with_traceback")(tb);
            return c.advance(true, exc);
          },
          nb::arg("typ"), nb::arg("val").none() = nb::none(), nb::arg("tb").none() = nb::none())
      .def("close", [](Chain& c) { c.close(); });
  return nb::type<Chain>();
}

nb::object new_chain(Chain&& c) {
  nb::handle t = chain_type();
  nb::object obj = nb::inst_alloc(t);
  new (nb::inst_ptr<Chain>(obj)) Chain(std::move(c));
  nb::inst_mark_ready(obj);
  return obj;
}

// Adds `link` to `awaitable` when it is a fresh chain nobody else holds;
// otherwise wraps it in a new chain. Keeps long chains flat.
nb::object extend(nb::object awaitable, Link&& link) {
  if (is_chain(awaitable) && Py_REFCNT(awaitable.ptr()) == 1) {
    Chain* c = nb::inst_ptr<Chain>(awaitable);
    if (!c->started) {
      c->links.push_back(std::move(link));
      return awaitable;
    }
  }
  Chain c;
  c.source = std::move(awaitable);
  c.links.push_back(std::move(link));
  return new_chain(std::move(c));
}

}  // namespace

bool is_chain(nb::handle obj) {
  nb::handle t = nb::type<Chain>();
  return t.is_valid() && Py_TYPE(obj.ptr()) == (PyTypeObject*)t.ptr();
}

nb::object ready(nb::object v) {
  Chain c;
  c.initial = std::move(v);
  return new_chain(std::move(c));
}

nb::object then(nb::object awaitable, Step fn) {
  Link link;
  link.kind = Link::kThen;
  link.step = std::move(fn);
  return extend(std::move(awaitable), std::move(link));
}

nb::object on_error(nb::object awaitable, nb::handle exc_type, Handler fn) {
  Link link;
  link.kind = Link::kCatch;
  link.handler = std::move(fn);
  link.exc_type = nb::borrow(exc_type);
  return extend(std::move(awaitable), std::move(link));
}

nb::object finally(nb::object awaitable, Cleanup fn) {
  Link link;
  link.kind = Link::kFinally;
  link.cleanup = std::move(fn);
  return extend(std::move(awaitable), std::move(link));
}

namespace {
Next gather_now(nb::handle aws, nb::object) {
  return wait_for(import("asyncio").attr("gather")(*aws));
}
}  // namespace

nb::object gather(std::vector<nb::object> awaitables) {
  // asyncio.gather schedules tasks on the running loop, so it is called only
  // once the chain runs.
  nb::list aws;
  for (auto& a : awaitables) aws.append(std::move(a));
  return then(ready(nb::none()), hold(&gather_now, aws));
}

nb::object loop(Step fn) {
  Link link;
  link.kind = Link::kThen;
  link.repeat = true;
  link.step = std::move(fn);
  Chain c;
  c.links.push_back(std::move(link));
  return new_chain(std::move(c));
}

nb::object sleep(double seconds) { return import("asyncio").attr("sleep")(seconds); }

void stop_async_iteration() {
  PyErr_SetNone(PyExc_StopAsyncIteration);
  throw nb::python_error();
}

nb::object for_each(nb::object async_iterable, Step fn) {
  Link link;
  link.kind = Link::kEach;
  link.items = async_iterable.attr("__aiter__")();
  link.step = std::move(fn);
  Chain c;
  c.links.push_back(std::move(link));
  return new_chain(std::move(c));
}

namespace detail {
nb::module_ types_scope() {
  static nb::module_* scope = nullptr;
  if (!scope) {
    nb::object m = nb::steal(PyModule_New("kestrova_anpr._aio"));
    if (!m.is_valid()) throw nb::python_error();
    // Bridge objects held by long-lived applications are still alive when
    // the interpreter ends; that is no leak worth reporting.
    nb::set_leak_warnings(false);
    scope = new nb::module_(nb::borrow<nb::module_>(m));
  }
  return *scope;
}
}  // namespace detail

}  // namespace kanpr::aio
