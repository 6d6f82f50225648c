// ASGI helpers: answers written as a sequence of awaited send() calls.
#include "kanpr/aio.hpp"

namespace kanpr::aio {
namespace {
Next send_one(nb::handle send, nb::handle event, nb::object) { return wait_for(send(event)); }
}  // namespace

nb::object send_all(nb::object send, std::vector<nb::object> events) {
  nb::object chain = ready(nb::none());
  for (auto& ev : events) {
    chain = then(std::move(chain), hold(&send_one, send, ev));
  }
  return then(std::move(chain), [](nb::object) { return value(nb::none()); });
}

}  // namespace kanpr::aio
