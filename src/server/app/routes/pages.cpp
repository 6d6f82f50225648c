// GET "/" (the dashboard, or the sign-in hint) and GET
// "/api/images/{filename}" (the stored detection pictures).
#include <nanobind/stl/string.h>

#include "app.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kTemplate = "dashboard.html";
constexpr const char* kFallbackPage =
    "<h1>Kestrova ANPR Server</h1><p>Dashboard template not found. API available at <a "
    "href='/docs'>/docs</a></p>";
constexpr const char* kJpeg = "image/jpeg";

nb::object dashboard(nb::args args, nb::kwargs kwargs) {
  nb::object request = aio::argument(args, kwargs, 0, "request");
  if (!truthy(mod.attr("_is_authed")(request)))
    return aio::ready(mod.attr("HTMLResponse")(mod.attr("_SIGN_IN_HINT")));
  // Read at every request, so an edited page is served at once.
  nb::object here = mod.attr("Path")(mod.attr("__file__")).attr("parent");
  nb::object path = here.attr("joinpath")("server", "templates", kTemplate);
  if (!truthy(path.attr("exists")())) path = here.attr("joinpath")("templates", kTemplate);
  nb::object page = truthy(path.attr("exists")())
                        ? path.attr("read_text")(nb::arg("encoding") = "utf-8")
                        : nb::object(nb::str(kFallbackPage));
  return aio::ready(mod.attr("HTMLResponse")(page));
}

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

void add_page_routes(nb::handle app) {
  add_route(app, {"GET", "/", "dashboard", nullptr, {request_param()}, nullptr, true}, &dashboard);
  add_route(app,
            {"GET",
             "/api/images/{filename}",
             "serve_image",
             "Images",
             {param("filename", builtin("str"))}},
            &serve_image);
}

}  // namespace kanpr::server_app
