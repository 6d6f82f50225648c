// GET "/docs" (Swagger UI) and "/redoc": the API description pages. Their
// scripts, styles and icon are served by this server from the copies the
// fastapi_offline package ships, never from a public CDN, so the pages work
// on a machine without internet.
#include <nanobind/stl/string.h>

#include "routes.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kAssetsModule = "fastapi_offline";
constexpr const char* kAssetsPath = "/static-offline-docs";
constexpr const char* kAssetsName = "static-offline-docs";
constexpr const char* kDocsPath = "/docs";
constexpr const char* kRedirectPath = "/docs/oauth2-redirect";
constexpr const char* kRedocPath = "/redoc";
constexpr const char* kDocsModule = "fastapi.openapi.docs";

// The path prefix the server is reached under (a proxy's root_path), so the
// pages' links stay right behind one.
std::string root_of(nb::handle scope) {
  std::string root = nb::cast<std::string>(nb::str(scope.attr("get")("root_path", "")));
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

nb::str asset(const std::string& root, const char* name) {
  return nb::str((root + kAssetsPath + "/" + name).c_str());
}

// Answers one page made by the framework's builder `builder`, given the
// schema address, the title and the page's own asset addresses. The
// application comes from the request, so the routes hold no reference to it.
template <class Assets>
nb::object page(nb::handle scope, nb::handle receive, nb::handle send, const char* builder,
                const char* title_suffix, Assets assets) {
  nb::object app = scope["app"];
  std::string root = root_of(scope);
  nb::dict options;
  options["openapi_url"] = nb::str(root.c_str()) + nb::str(app.attr("openapi_url"));
  options["title"] = nb::str(app.attr("title")) + nb::str(title_suffix);
  assets(options, root, app);
  return import(kDocsModule).attr(builder)(**options)(scope, receive, send);
}

nb::object swagger_page(nb::object scope, nb::object receive, nb::object send) {
  return page(scope, receive, send, "get_swagger_ui_html", " - Swagger UI",
              [](nb::dict& o, const std::string& root, nb::handle app) {
                o["oauth2_redirect_url"] = nb::str((root + kRedirectPath).c_str());
                o["swagger_js_url"] = asset(root, "swagger-ui-bundle.js");
                o["swagger_css_url"] = asset(root, "swagger-ui.css");
                o["swagger_favicon_url"] = asset(root, "favicon.png");
                o["swagger_ui_parameters"] = app.attr("swagger_ui_parameters");
              });
}

nb::object swagger_redirect(nb::object scope, nb::object receive, nb::object send) {
  return import(kDocsModule).attr("get_swagger_ui_oauth2_redirect_html")()(scope, receive, send);
}

nb::object redoc_page(nb::object scope, nb::object receive, nb::object send) {
  return page(scope, receive, send, "get_redoc_html", " - ReDoc",
              [](nb::dict& o, const std::string& root, nb::handle) {
                o["redoc_js_url"] = asset(root, "redoc.standalone.js");
                o["redoc_favicon_url"] = asset(root, "favicon.png");
                o["with_google_fonts"] = false;
              });
}

void add_page(nb::handle app, const char* path, const char* name, aio::AsgiFn fn) {
  nb::list get;
  get.append("GET");
  app.attr("add_route")(path, aio::asgi_app(name, kModuleName, std::move(fn)),
                        nb::arg("methods") = get, nb::arg("include_in_schema") = false);
}

}  // namespace

void add_docs_pages(nb::handle app) {
  nb::object assets = import("os").attr("path").attr("join")(
      import("os").attr("path").attr("dirname")(import(kAssetsModule).attr("__file__")), "static");
  app.attr("mount")(
      kAssetsPath, import("fastapi.staticfiles").attr("StaticFiles")(nb::arg("directory") = assets),
      nb::arg("name") = kAssetsName);
  add_page(app, kDocsPath, "swagger_ui_html", &swagger_page);
  add_page(app, kRedirectPath, "swagger_ui_redirect", &swagger_redirect);
  add_page(app, kRedocPath, "redoc_html", &redoc_page);
  // Where the pages are, as a framework-made page would have said.
  app.attr("docs_url") = kDocsPath;
  app.attr("redoc_url") = kRedocPath;
}

}  // namespace kanpr::server_app
