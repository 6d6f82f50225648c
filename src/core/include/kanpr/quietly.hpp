// Clean-up that runs while another error is already on its way to the caller.
#pragma once

#include <nanobind/nanobind.h>

namespace kanpr {

// Runs `fn` and drops any Python error it raises, so that a failing clean-up
// (closing a file, rolling back, removing a temporary) never replaces the
// error being reported.
template <class F>
void quietly(F&& fn) {
  try {
    fn();
  } catch (nanobind::python_error&) {
  }
}

}  // namespace kanpr
