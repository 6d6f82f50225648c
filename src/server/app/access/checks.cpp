// Request checks shared by the access guard and the sign-in pages: loopback
// and Host tests, constant-time comparison, the session cookie and the
// per-request verdict.
#include <nanobind/stl/string.h>

#include "access.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kLoopbackNames[] = {"127.0.0.1", "localhost", "::1"};
constexpr const char* kPublicPaths[] = {"/api/health", "/login", "/api/login", "/favicon.ico", "/"};
constexpr const char* kSessionCookie = "kt_anpr_session";
constexpr const char* kPublicHealth[] = {"server_id",        "status",        "version",
                                         "sdk_version",      "models_loaded", "started_by",
                                         "detector_version", "ocr_version",   "uptime"};
// Mixed into the session value so that it is not the token's bare hash.
const std::string kSessionPrefix("kestrova-anpr-session\0", 22);

// Text in UTF-8 with a lone surrogate passed through (JSON can carry one):
// these tests never fail on the text a client sent.
std::string passed_utf8(nb::handle text) {
  return bytes_of(text.attr("encode")("utf-8", "surrogatepass"));
}

// (value or "").strip().lower() in UTF-8, as passed_utf8 writes it.
std::string folded(nb::handle value) {
  return passed_utf8(text_or_empty(value).attr("strip")().attr("lower")());
}

nb::str unfolded(const std::string& text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t)text.size(), "surrogatepass");
  if (!s) throw nb::python_error();
  return nb::steal<nb::str>(s);
}

bool is_loopback_host(nb::handle host) {
  std::string h = folded(host);
  for (const char* name : kLoopbackNames)
    if (h == name) return true;
  return h.rfind("127.", 0) == 0;
}

nb::str host_only(nb::handle value) {
  std::string v = folded(value);
  if (!v.empty() && v[0] == '[') {
    size_t close = v.find(']');
    return unfolded(close == std::string::npos ? v : v.substr(1, close - 1));
  }
  size_t colon = v.find(':');
  if (colon != std::string::npos && v.find(':', colon + 1) == std::string::npos)
    return unfolded(v.substr(0, colon));
  return unfolded(v);
}

nb::object cookie(nb::handle header, nb::str name) {
  nb::object pieces = text_or_empty(header).attr("split")(";");
  for (nb::handle piece : pieces) {
    nb::object parts = piece.attr("strip")().attr("partition")("=");
    if (parts[0].equal(name)) return parts[2];
  }
  return nb::str("");
}

bool is_authed(nb::handle request) {
  nb::object scope = request.attr("scope");
  nb::object state = scope.attr("get")("state");
  if (state.is_none()) return false;
  return truthy(state.attr("get")(kAuthedKey, false));
}

template <size_t N>
nb::set text_set(const char* const (&items)[N]) {
  nb::set s;
  for (const char* item : items) s.add(nb::str(item));
  return s;
}

}  // namespace

bool same(nb::handle a, nb::handle b) {
  std::string x = passed_utf8(text_or_empty(a)), y = passed_utf8(text_or_empty(b));
  // Time depends on the lengths only, never on where the texts differ.
  const std::string& longer = x.size() >= y.size() ? x : y;
  unsigned char diff = x.size() == y.size() ? 0 : 1;
  for (size_t i = 0; i < longer.size(); ++i) {
    unsigned char cx = i < x.size() ? x[i] : 0, cy = i < y.size() ? y[i] : 0;
    diff |= cx ^ cy;
  }
  return diff == 0;
}

std::string session_value(const std::string& token) {
  nb::bytes data = nb::bytes((kSessionPrefix + token).data(), kSessionPrefix.size() + token.size());
  return utf8(import("hashlib").attr("sha256")(data).attr("hexdigest")());
}

void register_checks(nb::module_& m) {
  m.attr("_LOOPBACK_NAMES") = text_set(kLoopbackNames);
  m.attr("_PUBLIC_PATHS") = text_set(kPublicPaths);
  m.attr("_SESSION_COOKIE") = kSessionCookie;
  nb::list health;
  for (const char* key : kPublicHealth) health.append(nb::str(key));
  m.attr("_PUBLIC_HEALTH") = nb::tuple(health);

  m.def("_is_loopback_host", &is_loopback_host, nb::arg("host").none());
  m.def("_host_only", &host_only, nb::arg("value").none());
  m.def("_same", &same, nb::arg("a").none(), nb::arg("b").none());
  m.def("_session_value", &session_value, nb::arg("token"));
  m.def("_cookie", &cookie, nb::arg("header").none(), nb::arg("name"));
  m.def("_is_authed", &is_authed, nb::arg("request"));
}

}  // namespace kanpr::server_app
