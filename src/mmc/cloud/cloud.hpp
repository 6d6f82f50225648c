// The cloud make/model/colour client: one multipart request per frame to the
// service, after fitting the frame into a small JPEG.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "kanpr/py.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::mmc {
namespace nb = nanobind;

// The module's globals (its imports, tokens and functions), looked up on every
// use so that tests may replace them.
extern ModuleRef mod;

struct CloudClient {
  nb::object user = nb::str("");
  nb::object sig = nb::str("");
  nb::object secret = nb::str("");
  nb::object url = nb::str("");
  nb::object hdr = nb::str("");
};

using ClientClass = nb::class_<CloudClient>;

// `text` with the usage query, the account's signature and the service secret
// taken out, for error texts that may echo them.
std::string scrub(const CloudClient& c, std::string text, const std::string& query = "");

// The "message" of an HTTP error's JSON body; "" when the body is empty, not
// readable, not a JSON object or has no message.
std::string body_message(nb::handle http_error);

// Raises RuntimeError(text) with the client's secrets scrubbed from it.
[[noreturn]] void fail(const CloudClient& c, const std::string& text);

void register_tokens(nb::module_& m);
void register_client(nb::module_& m, ClientClass& cls);
void register_request(ClientClass& cls);
void register_fitting(ClientClass& cls);

}  // namespace kanpr::mmc
