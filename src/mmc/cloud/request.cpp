// The one exchange with the service: a multipart POST of the credentials, the
// JPEG and the plate list, and the mapping of every failure to its text.
#include <string>

#include "cloud.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/scope.hpp"

namespace kanpr::mmc {
using namespace nb::literals;
namespace {

constexpr const char* kCrLf = "\r\n";
// The boundary is this head followed by the current time in whole milliseconds. For example, a
// clock reading of 12.5 s gives "----B12500".
constexpr const char* kBoundaryHead = "----B";
constexpr const char* kMultipartType = "multipart/form-data; boundary=";
constexpr const char* kQuotaExceeded = "Daily quota exceeded";
constexpr const char* kUnauthorized = "Unauthorized - check MMC secret";
constexpr const char* kServerError = "MMC server error (";
constexpr const char* kConnectionFailed = "Connection failed: ";
constexpr const char* kRequestFailed = "Request failed: ";
constexpr const char* kCloudError = "MMC cloud error: ";
constexpr const char* kNotAnObject = "the answer is not a JSON object";

// A failure found in the answer itself; reported as "Request failed: ...".
struct AnswerFailure {
  std::string text;
};

std::string dumps(nb::handle value) { return pyfmt::str(mod.attr("json").attr("dumps")(value)); }

// The body has three parts in this order. First "user", a JSON object with user_id and signature.
// Then "image", the raw JPEG bytes. Then "anpr_results", a JSON object {"results": anpr_results}.
// The closing boundary ends with "--".
nb::bytes body_of(const std::string& boundary, const CloudClient& c, nb::bytes img,
                  nb::handle anpr_results) {
  nb::dict user;
  user["user_id"] = c.user;
  user["signature"] = c.sig;
  nb::dict plates;
  plates["results"] = anpr_results;
  const std::string dash = "--" + boundary + kCrLf;
  std::string body = dash + "Content-Disposition: form-data; name=\"user\"" + kCrLf +
                     "Content-Type: application/json" + kCrLf + kCrLf + dumps(user) + kCrLf + dash +
                     "Content-Disposition: form-data; name=\"image\"; filename=\"i.jpg\"" + kCrLf +
                     "Content-Type: image/jpeg" + kCrLf + kCrLf;
  // The image is appended with its explicit size rather than as a C string, because JPEG data
  // contains zero bytes.
  body.append(img.c_str(), img.size());
  body += std::string(kCrLf) + dash + "Content-Disposition: form-data; name=\"anpr_results\"" +
          kCrLf + "Content-Type: application/json" + kCrLf + kCrLf + dumps(plates) + kCrLf;
  body += "--" + boundary + "--" + kCrLf;
  return nb::bytes(body.data(), body.size());
}

nb::object exchange(const CloudClient& c, nb::bytes body, const std::string& boundary,
                    nb::handle timeout) {
  nb::dict headers;
  headers["Content-Type"] = kMultipartType + boundary;
  // The secret header is sent only when both the secret and the header name are non-empty.
  if (truthy(c.secret) && truthy(c.hdr)) headers[c.hdr] = c.secret;
  nb::object request =
      mod.attr("urllib_request")
          .attr("Request")(c.url, "data"_a = body, "headers"_a = headers, "method"_a = "POST");
  nb::object raw;
  {
    nb::object resp = mod.attr("urllib_request").attr("urlopen")(request, "timeout"_a = timeout);
    // Closes the response when the block ends, including when read raises.
    auto closer = closing(resp);
    raw = resp.attr("read")();
  }
  // Invalid UTF-8 or invalid JSON raises an ordinary Python error, which post_mmc_anpr reports as
  // "Request failed: " plus that error's text.
  nb::object answer = mod.attr("json").attr("loads")(raw.attr("decode")("utf-8"));
  if (!nb::isinstance<nb::dict>(answer)) throw AnswerFailure{kNotAnObject};
  const bool has_error = contains(answer, "error");
  // An "error" without "results" fails the whole call. With both, the results are kept and a
  // non-empty error is copied into "mmc_error".
  if (has_error && !contains(answer, "results")) {
    throw AnswerFailure{kCloudError + pyfmt::str(answer[nb::str("error")])};
  }
  nb::str error("error");
  if (has_error && truthy(answer[error])) answer[nb::str("mmc_error")] = answer[error];
  return answer;
}

// A message from the error body wins. Only without one does the status code choose the text: for
// example, 429 gives the quota text and 503 gives "MMC server error (503)".
std::string status_text(nb::handle http_error) {
  const std::string detail = body_message(http_error);
  if (!detail.empty()) return detail;
  const long long code = nb::cast<long long>(http_error.attr("code"));
  if (code == 429) return kQuotaExceeded;
  if (code == 401) return kUnauthorized;
  return kServerError + std::to_string(code) + ")";
}

nb::object post_mmc_anpr(nb::handle self, nb::bytes img_bytes, nb::list anpr_results,
                         nb::handle timeout) {
  const CloudClient& c = nb::cast<CloudClient&>(self);
  const long long millis =
      static_cast<long long>(nb::cast<double>(mod.attr("time").attr("time")()) * 1000.0);
  const std::string boundary = kBoundaryHead + std::to_string(millis);
  nb::bytes body = body_of(boundary, c, img_bytes, anpr_results);
  std::string failure;
  try {
    return exchange(c, body, boundary, timeout);
  } catch (AnswerFailure& f) {
    failure = kRequestFailed + f.text;
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    // HTTPError is tested before URLError because HTTPError is a subclass of URLError.
    if (e.matches(mod.attr("urllib_error").attr("HTTPError"))) {
      failure = status_text(e.value());
    } else if (e.matches(mod.attr("urllib_error").attr("URLError"))) {
      failure = kConnectionFailed + pyfmt::str(e.value().attr("reason"));
    } else {
      failure = kRequestFailed + pyfmt::str(e.value());
    }
  }
  // Reached only after one of the catches, since a successful exchange returns from inside the
  // try. fail raises RuntimeError with the client's secrets scrubbed.
  fail(c, failure);
}

}  // namespace

void register_request(ClientClass& cls) {
  cls.def("_post_mmc_anpr", &post_mmc_anpr, "img_bytes"_a, "anpr_results"_a, "timeout"_a.none());
}

}  // namespace kanpr::mmc
