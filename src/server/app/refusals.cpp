// Raising the routes' HTTP refusals.
#include "app.hpp"

namespace kanpr::server_app {

void refuse(const Refusal& refusal) {
  raise_instance(mod.attr("HTTPException")(nb::arg("status_code") = refusal.status,
                                           nb::arg("detail") = refusal.detail));
}

void check_image_size(size_t size) {
  if (size > kMaxImageBytes) refuse(kImageTooLarge);
}

}  // namespace kanpr::server_app
