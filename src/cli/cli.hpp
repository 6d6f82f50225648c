// Shared pieces of the console program: the module's own globals (looked up on
// every use, so tests and callers can replace them) and console printing.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#include "kanpr/py.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::cli {
namespace nb = nanobind;

// The console module itself; every bound name and handler is read through it.
extern ModuleRef mod;

// print(*parts, sep="", end=end, flush=flush) through the interpreter, so
// output follows whatever sys.stdout is at the time of the call.
void print_parts(nb::handle parts, const char* end, bool flush);

template <typename... Ts>
void say(Ts&&... parts) {
  print_parts(nb::make_tuple(std::forward<Ts>(parts)...), "\n", false);
}

// Starts a line that a later say() finishes; flushed so that the user sees
// which image is being worked on.
template <typename... Ts>
void say_open(Ts&&... parts) {
  print_parts(nb::make_tuple(std::forward<Ts>(parts)...), "", true);
}

// Initial members of ALLOWED_IMAGE_EXTENSIONS.
inline constexpr const char* kAllowedImageExtensions[] = {".jpg", ".jpeg", ".png",
                                                          ".bmp", ".tiff", ".tif"};

// array[:, :, ::-1]: swaps blue-green-red and red-green-blue.
nb::object channels_reversed(nb::handle array);

// "ABC123 (0.97)": a plate's text ("N/A" when it has none) and its
// confidence with two decimals (0.00 when it has none).
nb::object plate_label(nb::handle plate);

// The other modules the console calls, imported when a command runs.
inline constexpr const char* kDaemonModule = "kestrova_anpr.kestrova_anpr_server_daemon";
inline constexpr const char* kConfigModule = "kestrova_anpr.kestrova_anpr_server_config";
inline constexpr const char* kLocalMmcModule = "kestrova_anpr.kestrova_anpr_mmc_local";

// sys.exit(status) through the module's `sys`.
void exit_with(int status);

// Text of a caught error as str(exc) gives it (C++ errors give their what()).
nb::object error_text(const std::exception& err);

// Registration of each behaviour's functions, in module load order.
void register_read(nb::module_& m);
void register_recognition(nb::module_& m);
void register_drawing(nb::module_& m);
void register_info(nb::module_& m);
void register_server_client(nb::module_& m);
void register_server_commands(nb::module_& m);
void register_server_detect(nb::module_& m);
void register_server_health(nb::module_& m);
void register_server_region(nb::module_& m);
void register_child(nb::module_& m);
void register_gpu_setup(nb::module_& m);
void register_gpu_info(nb::module_& m);
void register_mmc_setup(nb::module_& m);
void register_mmc_backend(nb::module_& m);
void register_mmc_uninstall(nb::module_& m);
void register_main(nb::module_& m);

// The argument parser: the top level with --version first, then, after the
// argument rewrite, every command and server sub-command.
nb::object build_top_parser();
void register_commands(nb::handle parser);

// The `read` command's default for the destination `dest`, as its parser
// gives it (None where it has none).
nb::object read_default(const char* dest);
// Gives `args` every `read` default it lacks, so the command can rely on them
// whatever built the arguments.
void give_read_defaults(nb::handle args);

// Usage text of the `server` command family (module constant _SERVER_HELP).
extern const char* const kServerHelp;

}  // namespace kanpr::cli
