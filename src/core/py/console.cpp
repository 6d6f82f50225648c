#include "kanpr/console.hpp"

#include "kanpr/py.hpp"

namespace kanpr {

void setup_windows_console() {
  nb::object sys = import("sys");
  if (nb::cast<std::string>(sys.attr("platform")) != "win32") return;
  for (const char* name : {"stdout", "stderr"}) {
    nb::object stream = nb::getattr(sys, name, nb::none());
    if (stream.is_none() || !nb::hasattr(stream, "reconfigure")) continue;
    try {
      stream.attr("reconfigure")(nb::arg("encoding") = "utf-8",
                                 nb::arg("errors") = "backslashreplace");
    } catch (nb::python_error& err) {
      if (!is_ordinary_error(err)) throw;
    }
  }
}

}  // namespace kanpr
