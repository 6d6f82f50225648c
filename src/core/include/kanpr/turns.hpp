// Turns at the GIL for other threads during a long loop that holds it.
//
// The interpreter hands the GIL to a waiting thread only while Python code
// runs or when it is released; a C++ loop over many rows calling the C API
// does neither, and would keep the event loop waiting until it ends.
#pragma once

#include <Python.h>

namespace kanpr {

class GilTurns {
 public:
  // Offers the GIL once every `every` calls of step().
  explicit GilTurns(unsigned every = 256) : every_(every) {}

  void step() {
    if (++count_ < every_) return;
    count_ = 0;
    // A thread that has waited its switch interval takes it here.
    Py_BEGIN_ALLOW_THREADS Py_END_ALLOW_THREADS
  }

 private:
  unsigned every_;
  unsigned count_ = 0;
};

}  // namespace kanpr
