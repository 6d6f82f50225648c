// The client object: construction, `enrich` and the usage query `status`.
#include <vector>

#include "cloud.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/scope.hpp"

namespace kanpr::mmc {
using namespace nb::literals;
namespace {

// Each message is raised or returned to the caller as it stands.
constexpr const char* kInvalidCredentials = "Invalid credentials";
constexpr const char* kEndpointUnavailable = "MMC endpoint unavailable";
constexpr const char* kEmptyResults = "Empty ANPR results";
constexpr const char* kInvalidImage = "Invalid image";
constexpr const char* kUsagePath = "/v1/mmc/usage";
constexpr const char* kUsageFailed = "Usage check failed (";
constexpr const char* kMasked = "***";
constexpr const char* kUsageKeys[] = {"mmc_daily_limit", "mmc_calls_today", "mmc_remaining"};

// The search resumes after the inserted text, so a replacement that contains `what` cannot loop.
// An empty `what` would match everywhere, so it changes nothing.
void replace_all(std::string& s, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (std::size_t at = s.find(what); at != std::string::npos;
       at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

// Reaches the C++ fields behind a Python instance of the class.
CloudClient& fields(nb::handle self) { return nb::cast<CloudClient&>(self); }

// None or falsy user_name or signature raises ValueError. A None secret is stored as empty text,
// so scrub always has a str to encode.
void construct(CloudClient& c, nb::handle user_name, nb::handle signature, nb::handle mmc_secret) {
  if (user_name.is_none() || signature.is_none() || !truthy(user_name) || !truthy(signature)) {
    raise(PyExc_ValueError, kInvalidCredentials);
  }
  c.user = nb::borrow(user_name);
  c.sig = nb::borrow(signature);
  c.secret = mmc_secret.is_none() ? nb::str("") : nb::borrow(mmc_secret);
  // Both values come from mod._generate_rtk with the arguments 1 and 0. Only url is checked, and a
  // falsy one raises RuntimeError.
  c.url = mod.attr("_generate_rtk")(1);
  c.hdr = mod.attr("_generate_rtk")(0);
  if (!truthy(c.url)) raise(PyExc_RuntimeError, kEndpointUnavailable);
}

nb::object enrich(nb::handle self, nb::handle image, nb::handle anpr_results, nb::handle timeout) {
  // None and an empty list are both refused before any encoding or request.
  if (anpr_results.is_none() || !truthy(anpr_results)) {
    raise(PyExc_ValueError, kEmptyResults);
  }
  nb::object img_bytes = self.attr("_to_jpeg_bytes")(image);
  if (!truthy(img_bytes)) raise(PyExc_ValueError, kInvalidImage);
  nb::object clock = mod.attr("time").attr("time");
  // The wall clock is read around _post_mmc_anpr alone; the JPEG encoding is not timed.
  const double t0 = nb::cast<double>(clock());
  nb::object result = self.attr("_post_mmc_anpr")(img_bytes, anpr_results, timeout);
  // The elapsed seconds, rounded by Python to 3 digits, are written into the returned result,
  // which must therefore accept item assignment.
  result[nb::str("_client_sec")] = pyfmt::round(nb::cast<double>(clock()) - t0, 3);
  return result;
}

std::string usage_address(const CloudClient& c) {
  const std::string url = pyfmt::str(c.url);
  // Keeps whatever comes before the first "/v1/" and appends kUsagePath; with no "/v1/", find
  // gives npos and the whole url is kept.
  return url.substr(0, url.find("/v1/")) + kUsagePath;
}

nb::dict error_map(const CloudClient& c, const std::string& message, const std::string& query) {
  nb::dict out;
  out["error"] = scrub(c, message, query);
  return out;
}

// Sends the credentials in the query string and returns the three usage keys, or an "error" map
// for failures that is_ordinary_error accepts. Other errors propagate.
nb::dict status(nb::handle self, nb::handle timeout) {
  const CloudClient& c = fields(self);
  const std::string address = usage_address(c);
  // Declared outside the try so that every error map can scrub the query, even when the failure
  // came after it was built.
  std::string query;
  try {
    nb::list pairs;
    pairs.append(nb::make_tuple("user_id", c.user));
    pairs.append(nb::make_tuple("signature", c.sig));
    query = pyfmt::str(mod.attr("urllib_parse").attr("urlencode")(pairs));
    nb::object resp =
        mod.attr("urllib_request")
            .attr("urlopen")(nb::str((address + "?" + query).c_str()), "timeout"_a = timeout);
    auto closer = closing(resp);
    nb::object body = resp.attr("read")();
    nb::object answer = mod.attr("json").attr("loads")(body.attr("decode")("utf-8"));
    nb::dict out;
    // A key missing from the answer reads as 0.
    for (const char* key : kUsageKeys) out[key] = answer.attr("get")(key, 0);
    return out;
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    // For an HTTP error, the service's own "message" is preferred; otherwise the text reads as
    // "Usage check failed (" followed by the status code and ")".
    if (e.matches(mod.attr("urllib_error").attr("HTTPError"))) {
      const std::string detail = body_message(e.value());
      if (!detail.empty()) return error_map(c, detail, query);
      return error_map(c, kUsageFailed + pyfmt::str(e.value().attr("code")) + ")", query);
    }
    return error_map(c, pyfmt::str(e.value()), query);
  }
}

}  // namespace

// Reads and decodes an HTTP error's body, replacing undecodable bytes, and returns its JSON
// "message". Empty text comes back for an unreadable, empty, non-JSON or non-object body, for a
// missing or None message, and for failures that is_ordinary_error accepts.
std::string body_message(nb::handle http_error) {
  std::string body;
  try {
    body = pyfmt::str(http_error.attr("read")().attr("decode")("utf-8", "replace"));
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    return "";
  }
  if (body.empty()) return "";
  try {
    nb::object parsed = mod.attr("json").attr("loads")(body);
    if (!nb::isinstance<nb::dict>(parsed)) return "";
    nb::object message = parsed.attr("get")("message");
    return message.is_none() ? "" : pyfmt::str(message);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    return "";
  }
}

// Strips the query from message text, first with its leading '?' and then bare, and then masks
// each credential form the text might quote.
std::string scrub(const CloudClient& c, std::string s, const std::string& query) {
  // An echoed address loses its query, wherever the text quotes it.
  if (!query.empty()) {
    replace_all(s, "?" + query, "");
    replace_all(s, query, "");
  }
  // Every value is masked, however short: a short secret may mask part of an
  // ordinary word, which is better than showing it.
  const std::string quoted = pyfmt::str(mod.attr("urllib_parse").attr("quote_plus")(c.sig));
  // The signature is masked both raw and in its quote_plus form, as it appears in the query.
  std::vector<std::string> values{pyfmt::str(c.sig), quoted, pyfmt::str(c.secret)};
  // The HTTP client quotes a header value it refuses (a secret ending in a
  // line break) as bytes: b'...' with its escapes.
  try {
    const std::string shown = pyfmt::repr(c.secret.attr("encode")("latin-1"));
    // Dropping the leading b' and the trailing quote leaves the escaped text: a secret of "ab"
    // followed by a line break shows as ab\n with a backslash. An encoding failure accepted by
    // is_ordinary_error only leaves this form out.
    values.push_back(shown.substr(2, shown.size() - 3));
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
  }
  for (const std::string& value : values) {
    replace_all(s, value, kMasked);
  }
  return s;
}

void fail(const CloudClient& c, const std::string& message) {
  // Scrubs the message without a query and raises it as RuntimeError.
  raise(PyExc_RuntimeError, scrub(c, message));
}

constexpr const char* kInitSignature =
    "def __init__(self, user_name: str | None = None, signature: str | None = None, "
    "mmc_secret: str | None = '') -> None";
constexpr const char* kEnrichSignature =
    "def enrich(self, image: numpy.ndarray | PIL.Image.Image | bytes, "
    "anpr_results: list[dict[str, typing.Any]], timeout: float = 10) -> dict[str, typing.Any]";
constexpr const char* kStatusSignature =
    "def status(self, timeout: float = 10) -> dict[str, typing.Any]";
constexpr const char* kEnrichDoc =
    R"(The vehicle attributes of each plate of one frame, in one request.

  image: the frame: a blue-green-red uint8 array or a Pillow picture, sent as
      a JPEG of at most 200 KiB, or encoded image bytes (up to 5 MiB sent as
      they are).
  anpr_results: one dict per plate with "ocr" and "ltrb" (fractions of the
      frame's width and height), as the pipeline gives them.

Raises ValueError for an empty plate list or an image that cannot be encoded,
RuntimeError when the service fails or refuses.)";
constexpr const char* kStatusDoc =
    R"(The account's usage today: "mmc_daily_limit", "mmc_calls_today" and
"mmc_remaining", or "error" with the reason; never raises.)";

// Binds the constructor, enrich, status and read-only underscore views of the stored fields. Every
// argument accepts None, and mmc_secret defaults to empty text.
void register_client(nb::module_& m, ClientClass& cls) {
  cls.def(
         "__init__",
         [](CloudClient* c, nb::handle user_name, nb::handle signature, nb::handle mmc_secret) {
           // The client is built in a local and moved into nanobind's storage only after construct
           // succeeds, so a raise leaves that storage unconstructed.
           CloudClient built;
           construct(built, user_name, signature, mmc_secret);
           new (c) CloudClient(std::move(built));
         },
         nb::sig(kInitSignature), "user_name"_a.none() = nb::none(),
         "signature"_a.none() = nb::none(), "mmc_secret"_a.none() = "")
      .def("enrich", &enrich, nb::sig(kEnrichSignature), "image"_a.none(), "anpr_results"_a.none(),
           "timeout"_a.none() = 10, kEnrichDoc)
      .def("status", &status, nb::sig(kStatusSignature), "timeout"_a.none() = 10, kStatusDoc)
      .def_ro("_user", &CloudClient::user)
      .def_ro("_sig", &CloudClient::sig)
      .def_ro("_mmc_secret", &CloudClient::secret)
      .def_ro("_url", &CloudClient::url)
      .def_ro("_hdr", &CloudClient::hdr);
}

}  // namespace kanpr::mmc
