/*
 * Formatting helpers that call Python's own builtins (str, repr, round, format, json.dumps,
 * str.upper and str.strip), so that C++ text matches what Python code would print. For example,
 * round uses ties-to-even: round(2.5) is 2.
 */
#include "kanpr/pyfmt.hpp"

#include "kanpr/py.hpp"

namespace kanpr::pyfmt {

std::string str(nb::handle obj) { return nb::cast<std::string>(nb::str(obj)); }

std::string repr(nb::handle obj) { return nb::cast<std::string>(nb::repr(obj)); }

nb::object round(nb::handle value) { return import("builtins").attr("round")(value); }

nb::object round(nb::handle value, int ndigits) {
  return import("builtins").attr("round")(value, ndigits);
}

double round(double x, int ndigits) { return nb::cast<double>(round(nb::float_(x), ndigits)); }

std::string format(nb::handle obj, const char* spec) {
  return nb::cast<std::string>(import("builtins").attr("format")(obj, spec));
}

std::string format(double x, const char* spec) { return format(nb::float_(x), spec); }

std::string json_dumps(nb::handle obj) {
  return nb::cast<std::string>(import("json").attr("dumps")(obj));
}

// Python's Unicode rules apply, so 'ß' becomes 'SS', which a per-byte toupper would not do.
std::string upper(const std::string& s) {
  return nb::cast<std::string>(nb::str(s.data(), s.size()).attr("upper")());
}

std::string strip(const std::string& s) {
  return nb::cast<std::string>(nb::str(s.data(), s.size()).attr("strip")());
}

}  // namespace kanpr::pyfmt
