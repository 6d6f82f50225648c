// Async iterators and async context managers backed by C++ callables.
#include "kanpr/aio.hpp"

namespace kanpr::aio {
namespace {

// Each __anext__ call returns whatever anext() returns. Ending the iteration is left to that
// callable.
struct AsyncIterator {
  Make anext;
  // Reports the callable's held Python objects to the cycle collector.
  void refs(gc::Refs& r) { r(anext); }
};

struct AsyncContext {
  Make enter;
  Exit exit;
  void refs(gc::Refs& r) {
    r(enter);
    r(exit);
  }
};

// Registered on first use in the shared types module. Later calls find the type through nb::type
// and return early.
nb::handle iterator_type() {
  nb::handle t = nb::type<AsyncIterator>();
  if (t.is_valid()) return t;
  nb::class_<AsyncIterator>(detail::types_scope(), "AsyncIterator",
                            nb::type_slots(gc::slots<AsyncIterator>()))
      .def("__aiter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__anext__", [](AsyncIterator& it) { return it.anext(); });
  return nb::type<AsyncIterator>();
}

nb::handle context_type() {
  nb::handle t = nb::type<AsyncContext>();
  if (t.is_valid()) return t;
  nb::class_<AsyncContext>(detail::types_scope(), "AsyncContext",
                           nb::type_slots(gc::slots<AsyncContext>()))
      .def("__aenter__", [](AsyncContext& c) { return c.enter(); })
      .def(
          "__aexit__",
          [](AsyncContext& c, nb::object et, nb::object ev, nb::object tb) {
            // The three exception values arrive as Python passes them, and all may be None on a
            // normal exit. The result of exit is what `async with` awaits.
            return c.exit(std::move(et), std::move(ev), std::move(tb));
          },
          nb::arg("exc_type").none(), nb::arg("exc").none(), nb::arg("tb").none());
  return nb::type<AsyncContext>();
}

// Allocates the Python instance, constructs T in place from the moved value, then marks it ready.
// Ready is set only after construction so the object is never used half-built.
template <typename T>
nb::object make(nb::handle type, T&& value) {
  nb::object obj = nb::inst_alloc(type);
  new (nb::inst_ptr<T>(obj)) T(std::forward<T>(value));
  nb::inst_mark_ready(obj);
  return obj;
}

}  // namespace

nb::object async_iterator(Make anext) {
  return make(iterator_type(), AsyncIterator{std::move(anext)});
}

nb::object async_context(Make enter, Exit exit) {
  return make(context_type(), AsyncContext{std::move(enter), std::move(exit)});
}

}  // namespace kanpr::aio
