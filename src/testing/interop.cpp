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

// round(value) when ndigits is None, else round(value, ndigits).
nb::object round_value(nb::handle value, nb::handle ndigits) {
  if (ndigits.is_none()) return kanpr::pyfmt::round(value);
  return kanpr::pyfmt::round(value, nb::cast<int>(ndigits));
}

double round_double(double x, int ndigits) { return kanpr::pyfmt::round(x, ndigits); }
}  // namespace

void register_interop(nb::module_& m) {
  m.def("close_after", &close_after, nb::arg("obj"), nb::arg("body"));
  m.def("contains", nb::overload_cast<nb::handle, nb::handle>(&kanpr::contains),
        nb::arg("container"), nb::arg("item"));
  m.def("fill", &fill, nb::arg("pattern"), nb::arg("args"));
  m.def("round", &round_value, nb::arg("value"), kanpr::arg("ndigits") = nb::none());
  m.def("round_double", &round_double, nb::arg("x"), nb::arg("ndigits"));
}
