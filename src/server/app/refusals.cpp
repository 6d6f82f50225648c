// Raising the routes' HTTP refusals: those of the table and those whose
// text a handler composes.
#include <nanobind/stl/string.h>

#include "app.hpp"
#include "kanpr/pyfmt.hpp"

namespace kanpr::server_app {

[[noreturn]] void http_error(int status, nb::handle detail) {
  raise_instance(
      mod.attr("HTTPException")(nb::arg("status_code") = status, nb::arg("detail") = detail));
}

[[noreturn]] void http_error(int status, const std::string& detail) {
  http_error(status, nb::str(detail.data(), detail.size()));
}

void refuse(const Refusal& refusal) { http_error(refusal.status, nb::str(refusal.detail)); }

void refuse(const Refusal& refusal, nb::handle shown, size_t length) {
  nb::object text = nb::str(shown)[nb::slice(nb::int_(0), nb::int_(length), nb::none())];
  // JSON can carry a lone surrogate, which no answer can be encoded with.
  text = text.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8");
  http_error(refusal.status, pyfmt::fill(refusal.detail, escape_controls(text)));
}

void check_image_size(size_t size) {
  if (size > kMaxImageBytes) refuse(kImageTooLarge);
}

}  // namespace kanpr::server_app
