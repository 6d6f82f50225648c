// The `model-info` reference page and the `version` line.
#include <string_view>

#include "cli.hpp"
#include "kanpr/model_names.hpp"
#include "kanpr/pyfmt.hpp"

namespace kanpr::cli {
using namespace nb::literals;

namespace {

constexpr const char* kVersionPrefix = "Kestrova ANPR CLI v";
constexpr const char* kTitlePrefix = "Kestrova ANPR v";
constexpr const char* kTitleSuffix = " \u2014 Model Info";
// Every rule line is this many copies of a single character: '=' under the title and '-' under
// each section heading, so all the rules have the same width.
constexpr int kRuleWidth = 55;
constexpr const char* kBullet = "    \u2022 ";
constexpr const char* kDefaultMark = " (default)";

// The headings begin with a line break, which leaves a gap between each section and the text
// printed before it.
constexpr const char* kModelsHeading = "\n\u2605 V17 MODELS";
constexpr const char* kDetectorHeading = "\n  Detector (--detector-model):";
constexpr const char* kOcrHeading = "\n  OCR (--ocr-model):";
constexpr const char* kStoreNote =
    "\n  Models are read from $KESTROVA_ANPR_HOME/models/v17/ (default "
    "~/.kestrova/anpr/models/v17/)";
constexpr const char* kOfflineNote =
    "  Fill it with scripts/install-demo-models, or copy the model files there.";

// The later section headings begin with two line breaks, so the gap before Regions, Backends and
// Examples is wider than the gaps inside the models section.
constexpr const char* kRegionsHeading = "\n\nRegions (--region)";
// Each row is a code and its description. The last code is taken from models::kUniversalRegion, so
// the code listed here is the same one that header defines.
constexpr const char* kRegions[][2] = {
    {"eup", "Europe+ (EU, ex-USSR, Asia, Africa, Oceania, UK)"},
    {"na", "North America (US, CA, MX)"},
    {"kr", "Korea"},
    {"cn", "China"},
    {"jp", "Japan"},
    {models::kUniversalRegion, "Universal (default)"},
};
constexpr const char* kRegionsNote =
    "  Also accepts 2-letter codes (de, us, au) or names (germany, korea)";

constexpr const char* kBackendsHeading = "\n\nBackends (--backend)";
constexpr const char* kBackends[] = {
    "    cpu        Default, all platforms",
    "    cuda       NVIDIA GPU (requires onnxruntime-gpu)",
    "    directml   Windows GPU (requires onnxruntime-directml)",
};

constexpr const char* kExamplesHeading = "\n\nExamples";
constexpr const char* kExamples[] = {
    "  kt-anpr photo.jpg",
    "  kt-anpr photo.jpg --region kr",
    "  kt-anpr photo.jpg --detector-model 320p_fp32 --ocr-model fp32",
    "  kt-anpr photo.jpg --backend cuda",
    "  kt-anpr *.jpg --json results.json",
};

void rule(char c) { say(std::string(kRuleWidth, c)); }

// The array is taken by reference so that N is deduced and the range-for can walk it. `name ==
// default_name` turns `name` into a string_view and compares the text, not the pointers. Only the
// entry whose text equals the default gets " (default)".
template <std::size_t N>
void list_models(const char* const (&names)[N], std::string_view default_name) {
  for (const char* name : names) say(kBullet, name, name == default_name ? kDefaultMark : "");
}

// The args are ignored. __version__ is read from the module at each call.
void cmd_version(nb::handle) { say(kVersionPrefix, mod.attr("__version__")); }

void cmd_model_info(nb::handle) {
  say("\n", kTitlePrefix, mod.attr("__version__"), kTitleSuffix);
  rule('=');
  say(kModelsHeading);
  rule('-');
  say(kDetectorHeading);
  list_models(models::kDetectorModels, models::kDefaultDetectorModel);
  say(kOcrHeading);
  list_models(models::kOcrModels, models::kDefaultOcrModel);
  say(kStoreNote);
  say(kOfflineNote);

  say(kRegionsHeading);
  rule('-');
  for (const auto& [code, description] : kRegions) {
    // "{:<8}" left-aligns the code in an eight-character column, so the descriptions line up. For
    // example, "kr" is followed by six spaces of padding and then the separating space.
    say(pyfmt::fill("    {:<8} {}", code, description));
  }
  say(kRegionsNote);

  say(kBackendsHeading);
  rule('-');
  for (const char* line : kBackends) say(line);

  say(kExamplesHeading);
  rule('-');
  for (const char* line : kExamples) say(line);
}

}  // namespace

constexpr const char* kCmdModelInfoDoc =
    R"(The model-info command: prints the models, regions, back-ends and examples.

Args:
    args: the parsed options (none are read).)";

constexpr const char* kCmdVersionDoc =
    R"(The version command: prints "Kestrova ANPR CLI v{version}".

Args:
    args: the parsed options (none are read).)";

// nb::sig sets the signature that Python sees. Both commands take the argparse namespace only so
// that they fit the dispatcher; neither reads it.
void register_info(nb::module_& m) {
  m.def("cmd_model_info", &cmd_model_info,
        nb::sig("def cmd_model_info(args: argparse.Namespace) -> None"), "args"_a,
        kCmdModelInfoDoc);
  m.def("cmd_version", &cmd_version, nb::sig("def cmd_version(args: argparse.Namespace) -> None"),
        "args"_a, kCmdVersionDoc);
}

}  // namespace kanpr::cli
