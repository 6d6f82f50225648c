// GET "/api/images/{filename}": the stored pictures of the detections.
#include "kanpr/truth.hpp"
#include "routes.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kJpeg = "image/jpeg";

// Whether `path` itself is a regular file: a link is not followed, whatever
// it points to. A name the file system refuses (too long, say) is no file.
bool is_regular_file(nb::handle path) {
  nb::object os = import("os");
  nb::object mode;
  try {
    mode = os.attr("lstat")(path).attr("st_mode");
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError)) return false;
    throw;
  }
  return truthy(import("stat").attr("S_ISREG")(mode));
}

nb::object serve_image(nb::args args, nb::kwargs kwargs) {
  nb::object filename = aio::argument(args, kwargs, 0, "filename");
  nb::object results_dir = mod.attr("state").attr("results_dir");
  if (results_dir.is_none()) refuse(kImageStorageNotConfigured);
  // Only the last component counts (by the host system's separators), so no
  // name reaches beyond the image folder; "." and ".." name folders, not files.
  nb::object name = import("os").attr("path").attr("basename")(filename);
  nb::str path = file_in(file_in(results_dir, nb::str("images")), name);
  if (nb::len(name) == 0 || !is_regular_file(path)) refuse(kImageNotFound);
  return aio::ready(mod.attr("FileResponse")(path, nb::arg("media_type") = kJpeg));
}

}  // namespace

void add_image_route(nb::handle app) {
  add_route(app,
            {"GET",
             "/api/images/{filename}",
             "serve_image",
             "Images",
             {param("filename", builtin("str"))}},
            &serve_image);
}

}  // namespace kanpr::server_app
