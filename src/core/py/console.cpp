/*
 * On Windows, reconfigures sys.stdout, then sys.stderr, to UTF-8 with backslash escapes, skipping
 * any that is missing, false or lacks reconfigure.
 */
#include "kanpr/console.hpp"

#include "kanpr/py.hpp"

namespace kanpr {

void setup_windows_console() {
  nb::object sys = import("sys");
  if (nb::cast<std::string>(sys.attr("platform")) != "win32") return;
  for (const char* name : {"stdout", "stderr"}) {
    nb::object stream = nb::getattr(sys, name, nb::none());
    // A stream whose truth test fails counts as empty.
    if (stream.is_none() || PyObject_IsTrue(stream.ptr()) != 1) {
      // A failed truth test returns -1 with an error set, which must be cleared before the next
      // call.
      PyErr_Clear();
      continue;
    }
    if (!nb::hasattr(stream, "reconfigure")) continue;
    try {
      stream.attr("reconfigure")(nb::arg("encoding") = "utf-8",
                                 nb::arg("errors") = "backslashreplace");
    } catch (nb::python_error& err) {
      // A refusal leaves the stream as it was; KeyboardInterrupt or SystemExit still propagates.
      if (!is_ordinary_error(err)) throw;
    }
  }
}

}  // namespace kanpr
