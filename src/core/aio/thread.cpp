// Blocking work handed to the running loop's default thread pool.
#include "kanpr/aio.hpp"
#include "kanpr/py.hpp"

namespace kanpr::aio {

nb::object in_thread(std::function<nb::object()> fn) {
  nb::object loop = import("asyncio").attr("get_running_loop")();
  return loop.attr("run_in_executor")(nb::none(), nb::cpp_function(std::move(fn)));
}

}  // namespace kanpr::aio
