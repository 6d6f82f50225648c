// Route registration: a handler with its parameters, options and body limit.
#include <nanobind/stl/string.h>

#include "app.hpp"

namespace kanpr::server_app {

aio::Param param(const char* name, nb::object annotation, nb::object default_value) {
  aio::Param p;
  p.name = name;
  p.annotation = std::move(annotation);
  p.default_value = std::move(default_value);
  return p;
}

nb::object builtin(const char* name) { return import("builtins").attr(name); }

aio::Param request_param() { return param("request", mod.attr("Request")); }

void add_route(nb::handle app, const RouteSpec& route, aio::Body body) {
  aio::EndpointSpec ep;
  ep.name = route.name;
  ep.module = kModuleName;
  ep.params = route.params;
  nb::dict options;
  if (route.tag) {
    nb::list tags;
    tags.append(nb::str(route.tag));
    options["tags"] = tags;
  }
  if (route.description) options["description"] = route.description;
  if (route.html) options["response_class"] = mod.attr("HTMLResponse");
  if (route.hidden) options["include_in_schema"] = false;
  if (route.answer_model) {
    options["response_model"] = mod.attr("ANPRResponse");
    options["response_model_exclude_none"] = true;
  }
  nb::list methods;
  methods.append(nb::str(route.method));
  options["methods"] = methods;
  app.attr("add_api_route")(route.path, aio::endpoint(ep, std::move(body)), **options);
  if (route.body_limit == nullptr) return;
  // The limit stands in front of the framework, which reads a declared JSON
  // body whole before the handler runs.
  nb::object added = app.attr("router").attr("routes")[nb::int_(-1)];
  nb::object inner = added.attr("app");
  if (!route.any_body) inner = guard_json(std::move(inner));
  added.attr("app") = limit_body(std::move(inner), *route.body_limit);
}

}  // namespace kanpr::server_app
