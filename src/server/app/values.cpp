// Conversions of Python values that several parts of the module share.
#include "app.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_app {

std::string bytes_of(nb::handle b) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(b.ptr(), &data, &size) != 0) throw nb::python_error();
  return std::string(data, size);
}

nb::object text_or_empty(nb::handle value) {
  if (!value.is_valid() || value.is_none() || !truthy(value)) return nb::str("");
  return nb::borrow(value);
}

}  // namespace kanpr::server_app
