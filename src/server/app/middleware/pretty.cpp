// PrettyJSONMiddleware: writes every JSON answer anew, indented by two
// spaces with non-ASCII characters kept, unless the query says pretty=false.
#include <nanobind/stl/string.h>

#include "../app.hpp"
#include "kanpr/aio.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kJsonType = "application/json";
// Larger answers (a history export, say) are written anew on a worker thread,
// so the loop keeps answering meanwhile.
constexpr size_t kLargestOnLoop = size_t(64) << 10;

bool wants_original(nb::handle request) {
  return nb::str("false").equal(request.attr("query_params").attr("get")("pretty", "true"));
}

bool is_json(nb::handle response) {
  nb::object type = response.attr("headers").attr("get")("content-type", "");
  return nb::cast<bool>(type.attr("startswith")(kJsonType));
}

bool is_replaced_header(nb::handle name) {
  nb::object lower = name.attr("lower")();
  return lower.equal(nb::bytes("content-length")) || lower.equal(nb::bytes("content-type"));
}

bool is_json_blank(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Py_ssize_t skip_blanks(nb::handle text, Py_ssize_t at, Py_ssize_t end) {
  while (at < end && is_json_blank(PyUnicode_READ_CHAR(text.ptr(), at))) ++at;
  return at;
}

// json.loads(body). A large body that is a JSON list is read one item at a
// time: the parser would otherwise hold the GIL for the whole text (a history
// export), and the event loop waits on the GIL.
nb::object parse(nb::handle body) {
  nb::object json = import("json");
  std::string head = bytes_of(body.attr("__getitem__")(nb::slice(0, 1, 1)));
  if (nb::len(body) <= kLargestOnLoop || head != "[") return json.attr("loads")(body);
  nb::object text = body.attr("decode")("utf-8", "surrogatepass");
  nb::object item_at = json.attr("JSONDecoder")().attr("raw_decode");
  const Py_ssize_t end = PyUnicode_GET_LENGTH(text.ptr());
  nb::list items;
  Py_ssize_t at = skip_blanks(text, 1, end);
  bool more = at < end && PyUnicode_READ_CHAR(text.ptr(), at) != ']';
  while (more) {
    nb::tuple read = nb::borrow<nb::tuple>(item_at(text, at));
    items.append(read[0]);
    at = skip_blanks(text, nb::cast<Py_ssize_t>(read[1]), end);
    more = at < end && PyUnicode_READ_CHAR(text.ptr(), at) == ',';
    if (more) at = skip_blanks(text, at + 1, end);
  }
  if (at >= end || PyUnicode_READ_CHAR(text.ptr(), at) != ']' ||
      skip_blanks(text, at + 1, end) != end)
    return json.attr("loads")(body);  // not one JSON list: its own error
  return items;
}

// Steps after the body is read: parse, re-serialise, rebuild the answer with
// the inner headers (all of them, repeats included) behind the new ones.
nb::object rewrite(nb::handle response, nb::handle body) {
  nb::object json = import("json");
  nb::object parsed = parse(body);
  nb::object text =
      json.attr("dumps")(parsed, nb::arg("indent") = 2, nb::arg("ensure_ascii") = false);
  nb::object out = import("starlette.responses")
                       .attr("Response")(nb::arg("content") = text.attr("encode")("utf-8"),
                                         nb::arg("status_code") = response.attr("status_code"),
                                         nb::arg("media_type") = kJsonType);
  nb::object raw = out.attr("raw_headers");
  for (nb::handle pair : response.attr("raw_headers")) {
    if (!is_replaced_header(pair[0])) raw.attr("append")(pair);
  }
  return out;
}

// The inner answer as it was: same status, headers and body bytes.
nb::object unchanged(nb::handle response, nb::handle body) {
  nb::object out = import("starlette.responses")
                       .attr("Response")(nb::arg("content") = body,
                                         nb::arg("status_code") = response.attr("status_code"));
  out.attr("raw_headers") = nb::list(response.attr("raw_headers"));
  return out;
}

aio::Next keep_chunk(nb::handle chunks, nb::object chunk) {
  chunks.attr("append")(chunk);
  return aio::value(nb::none());
}

// The whole inner body re-indented, or handed on as it was when it turns out
// not to be JSON.
nb::object reindented(nb::handle response, nb::handle body) {
  try {
    return rewrite(response, body);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    return unchanged(response, body);
  }
}

aio::Next reindent_body(nb::handle response, nb::handle chunks, nb::object) {
  nb::object body = nb::bytes("").attr("join")(chunks);
  if (nb::len(body) <= kLargestOnLoop) return aio::value(reindented(response, body));
  return aio::wait_for(aio::in_thread(
      [response = nb::borrow(response), body] { return reindented(response, body); }));
}

aio::Next on_response(nb::handle request, nb::object response) {
  if (wants_original(request) || !is_json(response) || !nb::hasattr(response, "body_iterator"))
    return aio::value(response);
  nb::list chunks;
  nb::object read = aio::for_each(response.attr("body_iterator"), aio::hold(&keep_chunk, chunks));
  return aio::wait_for(aio::then(std::move(read), aio::hold(&reindent_body, response, chunks)));
}

nb::object dispatch(nb::args args, nb::kwargs kwargs) {
  nb::object request = aio::argument(args, kwargs, 0, "request");
  nb::object call_next = aio::argument(args, kwargs, 1, "call_next");
  return aio::then(call_next(request), aio::hold(&on_response, request));
}

}  // namespace

constexpr const char* kPrettyDoc =
    R"(Middleware that re-indents every JSON answer for people to read.

An answer of media type "application/json" is written anew with an indent
of 2 and non-ASCII characters kept, its content-length updated; other
answers, bodies that are not JSON, and requests with the query parameter
pretty=false pass unchanged. Install it with app.add_middleware().)";

constexpr const char* kDispatchDoc =
    R"(Runs the request through call_next and re-indents a JSON answer.

Args:
    request: the starlette.requests.Request.
    call_next: the rest of the application, as Starlette hands it over.

Returns:
    An awaitable of the response, re-indented or as it was.)";

void register_pretty(nb::module_& m) {
  aio::EndpointSpec spec;
  spec.name = "dispatch";
  spec.qualname = "PrettyJSONMiddleware.dispatch";
  spec.doc = kDispatchDoc;
  spec.module = kModuleName;
  spec.params.resize(2);
  spec.params[0].name = "request";
  spec.params[1].name = "call_next";
  nb::dict body;
  body["dispatch"] = aio::endpoint(spec, &dispatch);
  body["__module__"] = kModuleName;
  body["__qualname__"] = "PrettyJSONMiddleware";
  body["__doc__"] = kPrettyDoc;
  m.attr("PrettyJSONMiddleware") =
      import("builtins")
          .attr("type")("PrettyJSONMiddleware", nb::make_tuple(m.attr("BaseHTTPMiddleware")), body);
}

}  // namespace kanpr::server_app
