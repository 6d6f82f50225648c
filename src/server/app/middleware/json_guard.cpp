// JSON bodies the routes could not answer truly: numbers JSON cannot carry
// (NaN, Infinity, or beyond a double's range, which Python reads as an
// infinity and then cannot write back in an answer) and nesting deeper than
// any of the server's bodies has. The body is read whole (the body limit
// stands in front) and scanned before the route parses it; anything else,
// malformed JSON included, is the route's to answer.
#include <string>
#include <string_view>

#include "../app.hpp"

namespace kanpr::server_app {
namespace {

enum class JsonFault { kNone, kTooDeep, kNonFinite };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` at `at` spells `word`.
bool spells(std::string_view text, size_t at, std::string_view word) {
  return text.substr(at, word.size()) == word;
}

// Python's reading of a number with a fraction or an exponent: an infinity
// when it is beyond a double's range.
bool reads_as_infinity(std::string_view token) {
  const std::string copy(token);
  char* end = nullptr;
  const double value = PyOS_string_to_double(copy.c_str(), &end, nullptr);
  if (PyErr_Occurred()) PyErr_Clear();  // no number at all: the parser's to refuse
  return value == Py_HUGE_VAL || value == -Py_HUGE_VAL;
}

// The end of the number token starting at `at` (sign, digits, fraction and
// exponent characters).
size_t number_end(std::string_view text, size_t at) {
  size_t i = at;
  while (i < text.size() && (is_digit(text[i]) || text[i] == '-' || text[i] == '+' ||
                             text[i] == '.' || text[i] == 'e' || text[i] == 'E'))
    ++i;
  return i;
}

// One pass over the body, outside strings only. Integers need no check: Python
// keeps them exact and writes them back unchanged.
JsonFault scan(std::string_view text) {
  size_t depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return JsonFault::kTooDeep;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (spells(text, i, "NaN") || spells(text, i, "Infinity") ||
               spells(text, i, "-Infinity")) {
      return JsonFault::kNonFinite;
    } else if (c == '-' || is_digit(c)) {
      const size_t end = number_end(text, i);
      const std::string_view token = text.substr(i, end - i);
      if (token.find_first_of(".eE") != std::string_view::npos && reads_as_infinity(token))
        return JsonFault::kNonFinite;
      i = end - 1;
    }
  }
  return JsonFault::kNone;
}

void check_json(nb::handle body) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(body.ptr(), &data, &size) != 0) throw nb::python_error();
  switch (scan(std::string_view(data, static_cast<size_t>(size)))) {
    case JsonFault::kTooDeep:
      refuse(kBodyTooDeep);
    case JsonFault::kNonFinite:
      refuse(kBodyNonFinite);
    case JsonFault::kNone:
      return;
  }
}

// A receive that hands the route the body already read, then passes on to
// the connection's own (which tells of a disconnect).
nb::object replayed(nb::object body, nb::object receive) {
  auto pending = std::make_shared<bool>(true);
  aio::EndpointSpec spec;
  spec.name = "receive";
  spec.module = kModuleName;
  spec.is_async = false;  // answers an awaitable, as the server's own does
  return aio::endpoint(spec,
                       aio::hold(
                           [pending](nb::handle body, nb::handle inner, nb::args, nb::kwargs) {
                             if (!*pending) return inner();
                             *pending = false;
                             nb::dict message;
                             message["type"] = "http.request";
                             message["body"] = body;
                             message["more_body"] = false;
                             return aio::ready(message);
                           },
                           body, receive));
}

}  // namespace

nb::object guard_json(nb::object app) {
  return aio::asgi_app(
      "_guard_json", kModuleName,
      aio::hold(
          [](nb::handle inner, nb::object scope, nb::object receive, nb::object send) {
            if (!nb::str("http").equal(scope.attr("get")("type")))
              return inner(scope, receive, send);
            nb::object route = nb::borrow(inner);
            nb::object body = mod.attr("Request")(scope, receive).attr("body")();
            return aio::then(std::move(body), [=](nb::object read) {
              check_json(read);
              return aio::wait_for(route(scope, replayed(read, receive), send));
            });
          },
          app));
}

}  // namespace kanpr::server_app
