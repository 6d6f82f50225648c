// GET "/api/images/{filename}": the stored pictures of the detections.
#include "kanpr/truth.hpp"
#include "routes.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kJpeg = "image/jpeg";

nb::object serve_image(nb::args args, nb::kwargs kwargs) {
  nb::object filename = aio::argument(args, kwargs, 0, "filename");
  nb::object results_dir = mod.attr("state").attr("results_dir");
  if (results_dir.is_none()) refuse(kImageStorageNotConfigured);
  // Only the last component counts (by the host system's separators), so no
  // name reaches beyond the image folder; "." and ".." name folders, not files.
  // os.path.isfile, unlike Path.is_file, takes a name the file system refuses
  // (too long, say) as absent rather than raising.
  nb::object os_path = import("os").attr("path");
  nb::object name = os_path.attr("basename")(filename);
  nb::str path = file_in(file_in(results_dir, nb::str("images")), name);
  if (nb::len(name) == 0 || !truthy(os_path.attr("isfile")(path))) refuse(kImageNotFound);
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
