// Awaitable chains: a C++ object speaking the coroutine protocol that waits
// on one awaitable after another, like a coroutine body made of steps.
#include <deque>
#include <memory>
#include <optional>

#include "kanpr/aio.hpp"
#include "kanpr/py.hpp"

namespace kanpr::aio {
namespace {

struct Link {
  enum Kind { kThen, kCatch, kFinally };
  Kind kind = kThen;
  Step step;
  Handler handler;
  nb::object exc_type;
  Cleanup cleanup;
  bool repeat = false;  // a kThen link that comes back after each awaitable it returns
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

[[noreturn]] void raise_object(nb::handle exc) {
  PyErr_SetObject((PyObject*)Py_TYPE(exc.ptr()), exc.ptr());
  throw nb::python_error();
}

// Finishes a coroutine step with `v` as its result: StopIteration built so
// that a tuple or an exception instance comes back as the value itself.
[[noreturn]] void raise_stop_iteration(nb::handle v) {
  nb::object exc = nb::steal(PyObject_CallOneArg(PyExc_StopIteration, v.ptr()));
  if (!exc.is_valid()) throw nb::python_error();
  raise_object(exc);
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

nb::object Chain::advance(bool throwing, nb::object arg) {
  if (done) {
    if (throwing) raise_object(arg);
    raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
  }
  std::optional<nb::object> result;
  std::optional<nb::python_error> error;
  if (!started) {
    started = true;
    if (throwing) {
      close_source();
      PyErr_SetObject((PyObject*)Py_TYPE(arg.ptr()), arg.ptr());
      error.emplace();
    } else if (!arg.is_none()) {
      done = true;
      raise(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
    } else if (source.is_valid()) {
      try {
        iter = await_iter(source);
      } catch (nb::python_error& e) {
        error.emplace(std::move(e));
      }
      source.reset();
    } else {
      result = initial.is_valid() ? initial : nb::none();
      initial.reset();
    }
  }
  for (;;) {
    if (iter.is_valid()) {
      if (!throwing) {
        PyObject* out = nullptr;
        PySendResult r = PyIter_Send(iter.ptr(), arg.ptr(), &out);
        if (r == PYGEN_NEXT) return nb::steal(out);
        iter.reset();
        if (r == PYGEN_RETURN)
          result = nb::steal(out);
        else
          error.emplace();
      } else if (PyErr_GivenExceptionMatches(arg.ptr(), PyExc_GeneratorExit)) {
        // As `yield from` does: GeneratorExit closes what is waited on (an
        // already finished coroutine closes silently) and then ends the chain.
        nb::object closer = nb::getattr(iter, "close", nb::handle());
        iter.reset();
        try {
          if (closer.is_valid()) closer();
          PyErr_SetObject((PyObject*)Py_TYPE(arg.ptr()), arg.ptr());
          error.emplace();
        } catch (nb::python_error& e) {
          error.emplace(std::move(e));
        }
      } else {
        nb::object thrower = nb::getattr(iter, "throw", nb::handle());
        if (!thrower.is_valid()) {
          iter.reset();
          PyErr_SetObject((PyObject*)Py_TYPE(arg.ptr()), arg.ptr());
          error.emplace();
        } else {
          try {
            return thrower(arg);
          } catch (nb::python_error& e) {
            iter.reset();
            if (e.matches(PyExc_StopIteration))
              result = e.value().attr("value");
            else
              error.emplace(std::move(e));
          }
        }
      }
    }
    throwing = false;
    arg = nb::none();
    // Run the steps that follow, until one hands back an awaitable.
    bool waiting = false;
    while (!links.empty() && !waiting) {
      Link link = std::move(links.front());
      links.pop_front();
      try {
        std::optional<Next> next;
        if (error) {
          if (link.kind == Link::kCatch && error->matches(link.exc_type)) {
            nb::python_error caught = std::move(*error);
            error.reset();
            next = link.handler(caught);
          } else if (link.kind == Link::kFinally) {
            link.cleanup();
          }
        } else if (link.kind == Link::kThen) {
          next = link.step(*result);
          if (next->awaits && link.repeat) links.push_front(std::move(link));
        } else if (link.kind == Link::kFinally) {
          link.cleanup();
        }
        if (next) {
          if (next->awaits) {
            result.reset();
            iter = await_iter(next->obj);
            waiting = true;
          } else {
            result = std::move(next->obj);
          }
        }
      } catch (nb::python_error& e) {
        result.reset();
        error.emplace(std::move(e));
      } catch (const std::exception& e) {
        result.reset();
        error.emplace(to_python_error(e));
      }
    }
    if (waiting) continue;
    done = true;
    if (error) throw std::move(*error);
    raise_stop_iteration(*result);
  }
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

// Cycle collection: a task waiting through a chain on a future that nobody
// will set forms the cycle task -> chain -> future -> task. The collector
// sees the chain's references, finalises it like a coroutine (close), then
// clears it. Objects captured by the steps stay invisible to it.
int chain_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  Chain* c = nb::inst_ptr<Chain>(self);
  Py_VISIT(c->source.ptr());
  Py_VISIT(c->initial.ptr());
  Py_VISIT(c->iter.ptr());
  for (const Link& link : c->links) Py_VISIT(link.exc_type.ptr());
  return 0;
}

int chain_clear(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  Chain* c = nb::inst_ptr<Chain>(self);
  c->source.reset();
  c->initial.reset();
  c->iter.reset();
  return 0;
}

void chain_finalize(PyObject* self) {
  if (nb::inst_ready(self)) nb::inst_ptr<Chain>(self)->close_quietly();
}

PyType_Slot chain_slots[] = {{Py_tp_traverse, (void*)chain_traverse},
                             {Py_tp_clear, (void*)chain_clear},
                             {Py_tp_finalize, (void*)chain_finalize},
                             {0, nullptr}};

nb::handle chain_type() {
  nb::handle t = nb::type<Chain>();
  if (t.is_valid()) return t;
  nb::class_<Chain>(detail::types_scope(), "Awaitable",
                    "A chain of awaited steps driven by the coroutine protocol.",
                    nb::type_slots(chain_slots))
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

nb::object gather(std::vector<nb::object> awaitables) {
  // asyncio.gather schedules tasks on the running loop, so it is called only
  // once the chain runs.
  return then(ready(nb::none()), [aws = std::move(awaitables)](nb::object) {
    nb::list args;
    for (const auto& a : aws) args.append(a);
    return wait_for(import("asyncio").attr("gather")(*args));
  });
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
  // One repeating step alternates between asking for the next item and
  // awaiting what `fn` made of it; the end of the iteration is a marker value.
  struct Loop {
    nb::object it;
    Step fn;
    nb::object end;
    bool want_item = true;
  };
  auto loop = std::make_shared<Loop>();
  loop->it = async_iterable.attr("__aiter__")();
  loop->fn = std::move(fn);
  loop->end = nb::steal(PyObject_CallNoArgs((PyObject*)&PyBaseObject_Type));
  Link link;
  link.kind = Link::kThen;
  link.repeat = true;
  link.step = [loop](nb::object got) -> Next {
    if (loop->want_item) {
      loop->want_item = false;
      return wait_for(on_error(loop->it.attr("__anext__")(), PyExc_StopAsyncIteration,
                               [end = loop->end](nb::python_error&) { return value(end); }));
    }
    if (got.is(loop->end)) return value(nb::none());
    loop->want_item = true;
    Next n = loop->fn(got);
    return n.awaits ? n : wait_for(ready(n.obj));
  };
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
