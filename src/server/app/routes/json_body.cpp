// The JSON body readers of the routes that parse their body themselves: an
// unreadable body is refused, or read as an empty object.
#include "../app.hpp"

namespace kanpr::server_app {
namespace {

// An unreadable JSON body: text that is not JSON or not UTF-8 (ValueError),
// or nesting deeper than the parser follows.
bool is_json_fault(const nb::python_error& err) {
  return err.matches(PyExc_ValueError) || err.matches(PyExc_RecursionError);
}

}  // namespace

nb::object request_json(nb::handle request, const Refusal& unreadable) {
  return aio::on_error(request.attr("json")(), PyExc_Exception,
                       [unreadable](nb::python_error& err) -> aio::Next {
                         if (!is_json_fault(err)) throw err;
                         refuse(unreadable);
                       });
}

nb::object json_object(nb::handle request) {
  return aio::then(request_json(request, kBodyNotJson), [](nb::object body) {
    if (!nb::isinstance<nb::dict>(body)) refuse(kBodyNotObject);
    return aio::value(body);
  });
}

nb::object json_object_or_empty(nb::handle request) {
  nb::object body =
      aio::on_error(request.attr("json")(), PyExc_Exception, [](nb::python_error& err) {
        // The body limit's refusal stands; any other unreadable body is empty.
        if (err.matches(mod.attr("HTTPException"))) throw err;
        return aio::value(nb::dict());
      });
  return aio::then(std::move(body), [](nb::object parsed) {
    return aio::value(nb::isinstance<nb::dict>(parsed) ? parsed : nb::object(nb::dict()));
  });
}

}  // namespace kanpr::server_app
