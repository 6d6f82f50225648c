// Python truth testing from C++.
#pragma once

#include <nanobind/nanobind.h>

namespace kanpr {

// bool(value); a value whose __bool__ or __len__ raises propagates that error
// instead of being taken as true or false.
inline bool truthy(nanobind::handle value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw nanobind::python_error();
  return result == 1;
}

}  // namespace kanpr
