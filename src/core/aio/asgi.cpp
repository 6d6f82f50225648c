// ASGI helpers: answers written as a sequence of awaited send() calls.
#include "kanpr/aio.hpp"

namespace kanpr::aio {

nb::object send_all(nb::object send, std::vector<nb::object> events) {
  nb::object chain = ready(nb::none());
  for (auto& ev : events) {
    chain = then(std::move(chain), [send, ev](nb::object) { return wait_for(send(ev)); });
  }
  return then(std::move(chain), [](nb::object) { return value(nb::none()); });
}

}  // namespace kanpr::aio
