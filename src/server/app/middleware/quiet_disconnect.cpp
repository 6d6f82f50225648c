// _quiet_disconnect: the outermost application layer. A client that leaves
// before its request has been read (its connection closed mid-body, or cut
// by the read deadline) makes reading the body raise ClientDisconnect; that
// is no fault of the server, and cameras on flaky networks do it all day. The
// request then ends without an answer (there is no one to answer) and
// without a traceback; only the debug log notes it. Once the answer has
// begun, or for any other error, the error goes on as it is.
#include <memory>

#include "../app.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kClientLeft = "Client left before its request was read: %s %s";
constexpr const char* kLogger = "uvicorn.error";  // the server's own messages

// The connection's send, noting when the answer begins.
nb::object noted_send(nb::object send, std::shared_ptr<bool> started) {
  return connection_callable(
      "send", aio::hold(
                  [started](nb::handle inner, nb::args args, nb::kwargs kwargs) {
                    nb::object message = aio::argument(args, kwargs, 0, "message");
                    if (nb::str("http.response.start").equal(message.attr("get")("type")))
                      *started = true;
                    return inner(*args, **kwargs);
                  },
                  send));
}

}  // namespace

bool is_client_disconnect(const nb::python_error& err) {
  return err.matches(import("starlette.requests").attr("ClientDisconnect"));
}

nb::object quiet_disconnect(nb::object app) {
  return http_layer(
      "_quiet_disconnect", std::move(app),
      [](nb::handle inner, nb::object scope, nb::object receive, nb::object send) {
        auto started = std::make_shared<bool>(false);
        nb::object answered = inner(scope, receive, noted_send(std::move(send), started));
        return aio::on_error(std::move(answered), PyExc_Exception,
                             aio::hold(
                                 [started](nb::handle scope, nb::python_error& err) -> aio::Next {
                                   if (*started || !is_client_disconnect(err)) throw err;
                                   import("logging").attr("getLogger")(kLogger).attr("debug")(
                                       kClientLeft, scope.attr("get")("method"),
                                       escape_controls(scope.attr("get")("path")));
                                   return aio::value(nb::none());
                                 },
                                 scope));
      });
}

void register_quiet_disconnect(nb::module_& m) {
  m.def("_quiet_disconnect", &quiet_disconnect, nb::arg("app"));
}

}  // namespace kanpr::server_app
