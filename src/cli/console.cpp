// Console output, exit requests and error texts, shared by the commands.
#include "cli.hpp"
#include "kanpr/pyfmt.hpp"

namespace kanpr::cli {
using namespace nb::literals;

namespace {
// Shown in place of the plate text when a plate dict has no "ocr_text" key.
constexpr const char* kMissingText = "N/A";
}  // namespace

// Each item of parts becomes a separate argument to print, with an empty separator, so the caller
// decides all spacing.
void print_parts(nb::handle parts, const char* end, bool flush) {
  import("builtins").attr("print")(*parts, "sep"_a = "", "end"_a = end, "flush"_a = flush);
}

void exit_with(int status) { mod.attr("sys").attr("exit")(status); }

nb::object error_text(const std::exception& err) {
  if (auto* py = dynamic_cast<const nb::python_error*>(&err)) return nb::str(py->value());
  return nb::str(err.what());
}

// Indexes as [:, :, ::-1], which reverses the third axis. On an HxWx3 image this swaps RGB and BGR
// order.
nb::object channels_reversed(nb::handle array) {
  nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
  nb::object reversed = nb::slice(nb::none(), nb::none(), nb::int_(-1));
  return array[nb::make_tuple(all, all, reversed)];
}

// For example {"ocr_text": "AB12", "ocr_conf": 0.876} gives "AB12 (0.88)", and a plate without a
// confidence shows "(0.00)".
nb::object plate_label(nb::handle plate) {
  nb::object get = plate.attr("get");
  std::string conf = pyfmt::format(get("ocr_conf", 0), ".2f");
  return nb::str(get("ocr_text", kMissingText)) + nb::str((" (" + conf + ")").c_str());
}

}  // namespace kanpr::cli
