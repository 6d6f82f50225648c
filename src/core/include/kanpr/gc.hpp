// Cycle collection for C++ objects that hold Python references.
//
// A bound type lists its Python references once, in `void refs(gc::Refs&)`;
// `gc::slots<T>()` turns that list into the type's traverse and clear slots,
// so what the collector sees and what it drops never disagree. C++ functions
// that work on Python objects keep them in a `gc::Fn` (see `hold`), never in
// a lambda's captures, where the collector cannot see them.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace kanpr::gc {
namespace nb = nanobind;

// Walks the Python references of an object: visits each for the collector's
// traversal, or drops each when the collector breaks a cycle.
class Refs {
 public:
  Refs() = default;  // dropping
  Refs(visitproc visit, void* arg) : visit_(visit), arg_(arg) {}

  bool dropping() const { return visit_ == nullptr; }
  int status() const { return status_; }

  void operator()(nb::object& o) {
    if (dropping()) {
      nb::object gone = std::move(o);  // the slot is empty before anything is freed
    } else if (status_ == 0 && o.is_valid()) {
      status_ = visit_(o.ptr(), arg_);
    }
  }
  // Anything else that lists its own references.
  template <typename T>
  auto operator()(T& holder) -> decltype(holder.refs(*this)) {
    holder.refs(*this);
  }

 private:
  visitproc visit_ = nullptr;
  void* arg_ = nullptr;
  int status_ = 0;
};

// A function with the Python objects it works on: `hold(fn, a, b)` calls
// fn(a, b, args...). Built from a plain function, or a lambda that captures
// only C++ values, it holds nothing.
template <typename F, size_t N>
struct Holding {
  F fn;
  std::array<nb::object, N> held;
};

template <typename F, typename... Held>
Holding<F, sizeof...(Held)> hold(F fn, Held&&... held) {
  return {std::move(fn), {nb::object(nb::borrow(held))...}};
}

template <typename Sig>
class Fn;

template <typename R, typename... A>
class Fn<R(A...)> {
 public:
  Fn() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Fn> &&
                                                    std::is_invocable_r_v<R, F&, A...>>>
  Fn(F fn)  // NOLINT: a plain function converts implicitly
      : call_([fn = std::move(fn)](std::vector<nb::object>&, A... a) mutable -> R {
          return fn(std::forward<A>(a)...);
        }) {}
  template <typename F, size_t N>
  Fn(Holding<F, N> h)  // NOLINT
      : held_(std::make_move_iterator(h.held.begin()), std::make_move_iterator(h.held.end())),
        call_(bind(std::move(h.fn), std::make_index_sequence<N>{})) {}

  explicit operator bool() const { return bool(call_); }

  R operator()(A... a) {
    if (!call_) throw std::runtime_error("the function was released by the cycle collector");
    return call_(held_, std::forward<A>(a)...);
  }

  void refs(Refs& r) {
    for (nb::object& o : held_) r(o);
    if (r.dropping()) call_ = nullptr;
  }

 private:
  template <typename F, size_t... I>
  static auto bind(F fn, std::index_sequence<I...>) {
    return [fn = std::move(fn)](std::vector<nb::object>& held, A... a) mutable -> R {
      return fn(held[I]..., std::forward<A>(a)...);
    };
  }

  std::vector<nb::object> held_;
  std::function<R(std::vector<nb::object>&, A...)> call_;
};

namespace detail {
template <typename T>
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_ssize_t dict_offset = Py_TYPE(self)->tp_dictoffset;
  if (dict_offset > 0) Py_VISIT(*reinterpret_cast<PyObject**>((char*)self + dict_offset));
  if (!nb::inst_ready(self)) return 0;
  Refs refs(visit, arg);
  nb::inst_ptr<T>(self)->refs(refs);
  return refs.status();
}

template <typename T>
int clear(PyObject* self) {
  Py_ssize_t dict_offset = Py_TYPE(self)->tp_dictoffset;
  if (dict_offset > 0) Py_CLEAR(*reinterpret_cast<PyObject**>((char*)self + dict_offset));
  if (!nb::inst_ready(self)) return 0;
  Refs refs;
  nb::inst_ptr<T>(self)->refs(refs);
  return 0;
}

// A type with `void finalize()` is finalised like a coroutine before the
// collector clears it.
template <typename T>
void finalize(PyObject* self) {
  if (nb::inst_ready(self)) nb::inst_ptr<T>(self)->finalize();
}
}  // namespace detail

// The traverse and clear slots of T (and its finalizer, when it has one), for
// nb::class_<T>(..., nb::type_slots(gc::slots<T>())).
template <typename T>
PyType_Slot* slots() {
  static PyType_Slot table[] = {
      {Py_tp_traverse, (void*)&detail::traverse<T>},
      {Py_tp_clear, (void*)&detail::clear<T>},
      {Py_tp_finalize, nullptr},
      {0, nullptr},
  };
  if constexpr (requires(T& t) { t.finalize(); }) {
    table[2].pfunc = (void*)&detail::finalize<T>;
  } else {
    table[2] = {0, nullptr};
  }
  return table;
}

}  // namespace kanpr::gc
