// Atomic owner-only file writes shared by the configuration and the token.
#include "config.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/quietly.hpp"
#include "kanpr/scope.hpp"

namespace kanpr::server_config {

nb::object exc_text(const nb::python_error& err) { return nb::str(err.value()); }

void write_private_file(nb::handle link_or_path, nb::handle text) {
  nb::object os = mod.attr("os");
  // A symbolic link keeps pointing at its file: the file it names is replaced.
  nb::object path = nb::borrow(link_or_path);
  if (nb::cast<bool>(path.attr("is_symlink")())) {
    path = mod.attr("Path")(os.attr("path").attr("realpath")(path));
  }
  nb::object name = path.attr("name");
  // mkstemp creates the file with mode 0600 from the start.
  nb::object made = mod.attr("tempfile")
                        .attr("mkstemp")(nb::arg("dir") = path.attr("parent"),
                                         nb::arg("prefix") = pyfmt::fill(".{}.", name),
                                         nb::arg("suffix") = ".tmp");
  nb::object fd = made[0];
  nb::object tmp = made[1];
  nb::object file;
  try {
    file = os.attr("fdopen")(fd, "w");
  } catch (...) {
    kanpr::quietly([&] { os.attr("close")(fd); });
    kanpr::quietly([&] { os.attr("unlink")(tmp); });
    throw;
  }
  try {
    {
      auto closer = closing(file);
      file.attr("write")(text);
      file.attr("flush")();
      os.attr("fsync")(file.attr("fileno")());
    }
    os.attr("replace")(tmp, path);
  } catch (...) {
    kanpr::quietly([&] { os.attr("unlink")(tmp); });
    throw;
  }
}

}  // namespace kanpr::server_config
