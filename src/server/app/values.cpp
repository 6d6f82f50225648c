// Conversions of Python values, and the file paths, that several parts of
// the module share.
#include "app.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_app {

nb::object text_or_empty(nb::handle value) {
  if (!value.is_valid() || value.is_none() || !truthy(value)) return nb::str("");
  return nb::borrow(value);
}

nb::str file_in(nb::handle folder, nb::handle name) {
  nb::object os = import("os");
  return nb::str(os.attr("path").attr("join")(os.attr("fspath")(folder), name));
}

bool file_exists(nb::handle path) {
  return nb::cast<bool>(import("os").attr("path").attr("exists")(path));
}

void remove_file(nb::handle path) {
  try {
    import("os").attr("remove")(path);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
  }
}

}  // namespace kanpr::server_app
