// Conversions of Python values that several parts of the module share.
#include "app.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_app {

nb::object text_or_empty(nb::handle value) {
  if (!value.is_valid() || value.is_none() || !truthy(value)) return nb::str("");
  return nb::borrow(value);
}

}  // namespace kanpr::server_app
