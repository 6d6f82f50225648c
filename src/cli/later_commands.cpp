// Handlers of the server, GPU and make/model/colour commands. Their grammar is
// complete; the work behind them is not part of this build yet, so they say
// so and main reports it as an error.
#include <string>

#include "cli.hpp"
#include "kanpr/pyfmt.hpp"

namespace kanpr::cli {
using namespace nb::literals;

namespace {

constexpr const char* kNotBuiltText = "The '{}' command is not available in this build yet.";

[[noreturn]] void not_built(const char* command) {
  raise(PyExc_NotImplementedError, pyfmt::fill(kNotBuiltText, command));
}

void cmd_server(nb::handle args) {
  nb::object sub = nb::getattr(args, "server_command", nb::none());
  if (sub.is_none()) {
    say(mod.attr("_SERVER_HELP"));
    return;
  }
  std::string word = "server " + nb::cast<std::string>(nb::str(sub));
  not_built(word.c_str());
}

}  // namespace

void register_later_commands(nb::module_& m) {
  m.def("cmd_server", &cmd_server, "args"_a);
  m.def("cmd_gpu_info", [](nb::handle) { not_built("gpu-info"); }, "args"_a);
  m.def("cmd_gpu_setup", [](nb::handle) -> nb::object { not_built("gpu-setup"); }, "args"_a);
  m.def("cmd_mmc_setup", [](nb::handle) { not_built("mmc-setup"); }, "args"_a);
  m.def("cmd_mmc_backend", [](nb::handle) { not_built("mmc-backend"); }, "args"_a);
  m.def("cmd_mmc_uninstall", [](nb::handle) { not_built("mmc-uninstall"); }, "args"_a);
}

}  // namespace kanpr::cli
