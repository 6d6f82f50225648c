// The console program's module: binds its standard modules, libraries and
// package names at load, then defines the commands.
#include <nanobind/nanobind.h>

#include "cli.hpp"
#include "kanpr/console.hpp"
#include "kanpr/py.hpp"

namespace nb = nanobind;

namespace kanpr::cli {

// The module reference shared by the console program's files. Their mod.attr lookups reach the
// imports and package functions bound below.
ModuleRef mod;

constexpr const char* kModuleDoc = R"(The kt-anpr console program.

main is the program's entry point: it parses the command line and calls one
command handler, cmd_<command>(args), with the parsed argparse.Namespace:
read (plates of image files, with process_image, draw_results and
validate_file_path), model-info, version, server (start, stop and manage
REST servers, and talk to a running one), gpu-info, gpu-setup (switch the
inference back-end), mmc-setup, mmc-backend and mmc-uninstall (local
make/model/colour enrichment). The handlers print their results.)";

}  // namespace kanpr::cli

NB_MODULE(kestrova_anpr_cli, m) {
  using namespace kanpr::cli;
  // Bound first, so the attributes set from here on can be reached through mod.
  mod.bind(m);
  m.doc() = kModuleDoc;

  // Standard modules are stored as module attributes so the C++ code can reach them by name, as in
  // mod.attr("argparse").
  m.attr("argparse") = kanpr::import("argparse");
  m.attr("json") = kanpr::import("json");
  m.attr("os") = kanpr::import("os");
  nb::object sys = kanpr::import("sys");
  m.attr("sys") = sys;
  m.attr("Path") = kanpr::import("pathlib").attr("Path");
  m.attr("time") = kanpr::import("time");
  // Importing a package does not load its submodules. These two imports make urllib.request and
  // urllib.error reachable as attributes of urllib.
  kanpr::import("urllib.request");
  kanpr::import("urllib.error");
  m.attr("urllib") = kanpr::import("urllib");

  kanpr::setup_windows_console();

  m.attr("Image") = kanpr::import("PIL.Image");
  m.attr("ImageDraw") = kanpr::import("PIL.ImageDraw");
  m.attr("ImageFont") = kanpr::import("PIL.ImageFont");
  m.attr("np") = kanpr::import("numpy");
  m.attr("platform") = kanpr::import("platform");

  // Recognition calls these three package functions through mod.attr, so they must be bound before
  // any command runs.
  nb::object package = kanpr::import("kestrova_anpr");
  for (const char* name :
       {"kestrova_anpr_from_image_file", "kt_anpr_detector_v17", "kt_anpr_ocr_v17"}) {
    m.attr(name) = package.attr(name);
  }
  // Read by build_top_parser for the --version text.
  m.attr("__version__") = kanpr::import("kestrova_anpr._version").attr("__version__");
  m.attr("to_internal_region") =
      kanpr::import("kestrova_anpr.plate_regions").attr("to_internal_region");

  // Exposes the allowed image extensions to Python as a set of strings.
  nb::set extensions;
  for (const char* ext : kAllowedImageExtensions) extensions.add(ext);
  m.attr("ALLOWED_IMAGE_EXTENSIONS") = extensions;

  // The handlers, helpers and main are defined in this order; each register function adds its own
  // names to the module.
  register_main(m);
  register_read(m);
  register_recognition(m);
  register_drawing(m);
  register_info(m);
  register_server_client(m);
  register_server_commands(m);
  register_server_detect(m);
  register_server_health(m);
  register_server_region(m);
  register_child(m);
  register_gpu_setup(m);
  register_gpu_info(m);
  register_mmc_setup(m);
  register_mmc_backend(m);
  register_mmc_uninstall(m);
  // Set last. register_commands and cmd_server read it only when main runs, after loading has
  // finished.
  m.attr("_SERVER_HELP") = kServerHelp;
}
