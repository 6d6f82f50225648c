// What the server's own ASGI layers share: the HTTP-only wrapping, and the
// stand-ins they hand on for the connection's receive and send.
#include "../app.hpp"

namespace kanpr::server_app {

nb::object http_layer(const char* name, nb::object app, HttpLayer fn) {
  return aio::asgi_app(name, kModuleName,
                       aio::hold(
                           [fn = std::move(fn)](nb::handle inner, nb::object scope,
                                                nb::object receive, nb::object send) {
                             if (!nb::str("http").equal(scope.attr("get")("type")))
                               return inner(scope, receive, send);
                             return fn(inner, std::move(scope), std::move(receive),
                                       std::move(send));
                           },
                           std::move(app)));
}

nb::object connection_callable(const char* name, aio::Body body) {
  aio::EndpointSpec spec;
  spec.name = name;
  spec.module = kModuleName;
  spec.is_async = false;  // answers an awaitable, as the server's own does
  return aio::endpoint(spec, std::move(body));
}

}  // namespace kanpr::server_app
