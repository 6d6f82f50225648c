// The core's interop helpers, callable on their own.
#include <nanobind/nanobind.h>

#include "kanpr/py.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/scope.hpp"

namespace nb = nanobind;

namespace {
// Calls `body()` with `obj` closed on the way out, however it leaves.
nb::object close_after(nb::handle obj, nb::handle body) {
  auto closer = kanpr::closing(obj);
  return body();
}

nb::str fill(const char* pattern, nb::args args) { return kanpr::pyfmt::fill(pattern, *args); }
}  // namespace

void register_interop(nb::module_& m) {
  m.def("close_after", &close_after, nb::arg("obj"), nb::arg("body"));
  m.def("contains", nb::overload_cast<nb::handle, nb::handle>(&kanpr::contains),
        nb::arg("container"), nb::arg("item"));
  m.def("fill", &fill, nb::arg("pattern"), nb::arg("args"));
}
