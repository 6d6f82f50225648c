// Python-exact text for numbers and values that reach users: every helper goes
// through the interpreter's own rules rather than re-deriving them.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <utility>

namespace kanpr::pyfmt {
namespace nb = nanobind;

std::string str(nb::handle obj);                       // str(obj)
std::string repr(nb::handle obj);                      // repr(obj)
std::string format(nb::handle obj, const char* spec);  // format(obj, spec)
std::string format(double x, const char* spec);        // format(float(x), spec)
std::string json_dumps(nb::handle obj);                // json.dumps(obj) with its defaults
std::string upper(const std::string& s);               // str.upper on Unicode text
std::string strip(const std::string& s);               // str.strip on Unicode text

// round(value) and round(value, ndigits): half to even on the exact binary
// value, giving what round gives (an int without ndigits; with them, the
// value's own type, so an int stays an int).
nb::object round(nb::handle value);
nb::object round(nb::handle value, int ndigits);
double round(double x, int ndigits);  // round(float(x), ndigits)

// pattern.format(*args, **kwargs): Python's own placeholder filling, so "{}",
// "{name}" and "{:<8}" mean what they mean in Python. Keyword values are
// passed as nb::arg("name") = value.
template <class... Args>
nb::str fill(const char* pattern, Args&&... args) {
  return nb::str(pattern).format(std::forward<Args>(args)...);
}

}  // namespace kanpr::pyfmt
