// Request bodies held to a size: a declared length over the limit is refused
// before anything is read, and what arrives is counted, so an oversized body
// is never held whole.
#include <nanobind/stl/string.h>

#include <memory>

#include "../app.hpp"

namespace kanpr::server_app {
namespace {

// Whether the Content-Length text `text` declares more than `limit` bytes;
// text that is no length is left to the HTTP layer.
bool declares_more(std::string text, size_t limit) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  if (text.find_first_not_of("0123456789") != std::string::npos) return false;
  const auto digits = text.find_first_not_of('0');
  if (digits == std::string::npos) return false;
  // Longer than 18 digits is beyond any limit and beyond size_t arithmetic.
  return text.size() - digits > 18 || std::stoull(text.substr(digits)) > limit;
}

// The raw Content-Length of an ASGI scope (names arrive lower-cased); empty
// when the request declares none.
std::string scope_length(nb::handle scope) {
  nb::object headers = scope.attr("get")("headers");
  if (headers.is_none()) return "";
  for (nb::handle pair : headers) {
    if (bytes_of(pair[0]) == "content-length") return bytes_of(pair[1]);
  }
  return "";
}

// Adds what `message` carries of the body to `seen`; refuses once it passes
// the limit.
void count_body(nb::handle message, size_t& seen, const BodyLimit& limit) {
  if (!nb::str("http.request").equal(message.attr("get")("type"))) return;
  nb::object body = message.attr("get")("body");
  if (!body.is_none()) seen += nb::len(body);
  if (seen > limit.bytes) refuse(limit.refusal);
}

// The connection's receive, counting the body it delivers.
nb::object counted_receive(nb::object receive, BodyLimit limit) {
  auto seen = std::make_shared<size_t>(0);
  return connection_callable("receive", aio::hold(
                                            [seen, limit](nb::handle inner, nb::args, nb::kwargs) {
                                              return aio::then(inner(),
                                                               [seen, limit](nb::object message) {
                                                                 count_body(message, *seen, limit);
                                                                 return aio::value(message);
                                                               });
                                            },
                                            receive));
}

}  // namespace

void check_declared_length(nb::handle headers, const BodyLimit& limit) {
  nb::object length = headers.attr("get")("content-length");
  if (!length.is_none() && declares_more(nb::cast<std::string>(nb::str(length)), limit.bytes))
    refuse(limit.refusal);
}

nb::object read_capped(nb::object chunks, nb::handle headers, const BodyLimit& limit) {
  check_declared_length(headers, limit);
  auto buffer = std::make_shared<nb::object>(builtin("bytearray")());
  nb::object reading = aio::for_each(std::move(chunks), [buffer, limit](nb::object chunk) {
    buffer->attr("extend")(chunk);
    if (nb::len(*buffer) > limit.bytes) refuse(limit.refusal);
    return aio::value(nb::none());
  });
  return aio::then(std::move(reading),
                   [buffer](nb::object) { return aio::value(builtin("bytes")(*buffer)); });
}

nb::object limit_body(nb::object app, const BodyLimit& limit) {
  return http_layer(
      "_limit_body", std::move(app),
      [limit](nb::handle inner, nb::object scope, nb::object receive, nb::object send) {
        if (declares_more(scope_length(scope), limit.bytes)) refuse(limit.refusal);
        return inner(scope, counted_receive(std::move(receive), limit), send);
      });
}

}  // namespace kanpr::server_app
