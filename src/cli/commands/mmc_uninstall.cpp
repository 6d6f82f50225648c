// `kt-anpr mmc-uninstall`: removes the downloaded llama-server builds and, on
// request, the local model files, after listing their sizes and asking.
#include <string_view>
#include <vector>

#include "commands/commands.hpp"
#include "kanpr/pyfmt.hpp"

namespace kanpr::cli {
using namespace nb::literals;

namespace {

constexpr const char* kTitle = "\nKestrova ANPR — Local MMC Uninstall";
constexpr const char* kModuleUnavailable = "\n✗ Local MMC module unavailable: {}";
constexpr const char* kNothingHead = "\nNothing to remove — targets do not exist:";
constexpr const char* kTargetLine = "   • {}: {}";
constexpr const char* kOptionsHint =
    "\n(Use --all to also remove the downloaded model, or --models-only to remove just the "
    "model.)";
constexpr const char* kWillRemove = "\nWill remove:";
constexpr const char* kSizedTargetLine = "   • {}: {}  ({})";
constexpr const char* kTotalLine = "   Total to free: {}";
constexpr const char* kPrompt = "\nProceed? [y/N] ";
constexpr const char* kAborted = "Aborted. Nothing was removed.";
constexpr const char* kRemovedLine = "   ✓ Removed {} ({} freed)";
constexpr const char* kNothingLine = "   • {}: nothing to remove";
constexpr const char* kPartialLine = "   ✗ {} only partly removed ({} freed); still there: {}";
constexpr const char* kDone = "\n✅ Done.";
constexpr const char* kModelKept =
    "   (Model kept in ~/.kestrova/models/vlm — use --all to remove it too.)";
constexpr const char* kClosing[] = {"   Python deps (e.g. huggingface_hub) were left intact.",
                                    "   Reinstall anytime with: kt-anpr mmc-setup"};
constexpr const char* kServerLabel = "llama-server binary";
constexpr const char* kModelLabel = "on-device VLM model";
constexpr const char* kUnits[] = {"B", "KB", "MB", "GB"};

// The size is divided by 1024 until it drops below 1024 or the unit reaches GB. Bytes print as a
// whole number; larger units print with one decimal. For example, 500 gives "500 B" and 1536 gives
// 1.5, printed as "1.5 KB". GB never divides further, so 2048 GB prints as "2048.0 GB".
nb::object fmt_size(nb::handle count) {
  nb::object value = nb::borrow(count);
  nb::object step = nb::int_(1024);
  for (const char* unit : kUnits) {
    bool last = std::string_view(unit) == "GB";
    // `last` makes GB accept any remaining value, so the loop always returns inside itself.
    if (value < step || last) {
      if (std::string_view(unit) == "B") return nb::str(value) + nb::str(" B");
      return nb::str((pyfmt::format(value, ".1f") + " " + unit).c_str());
    }
    value = value / step;
  }
  return nb::none();  // not reached: GB ends the loop
}

// A Removal describes one removable target. `folder` and `remover` are keys into the dict of
// imported local-module names.
struct Removal {
  const char* label;       // as listed
  const char* short_name;  // as reported after removal
  const char* folder;      // the local module's constant
  // This is the name of the local-module function that performs the removal and returns a report.
  const char* remover;
};
constexpr Removal kServer = {kServerLabel, "llama-server binary", "_BIN_DIR", "remove_server_bin"};
constexpr Removal kModel = {kModelLabel, "VLM model", "_MODEL_DIR", "remove_models"};

// The answer, stripped and lower-cased; empty at the end of input or Ctrl-C.
nb::object ask() {
  // Errors other than EOF and Ctrl-C propagate. The empty answer never equals "y" or "yes", so
  // those cases abort.
  try {
    return import("builtins").attr("input")(kPrompt).attr("strip")().attr("lower")();
  } catch (nb::python_error& err) {
    if (!err.matches(PyExc_EOFError) && !err.matches(PyExc_KeyboardInterrupt)) throw;
    return nb::str("");
  }
}

// The report needs "removed" and "freed_bytes". When present, "partial" is a list of leftover
// paths, joined with ", ". Sizes are formatted through the module's _fmt_size.
void remove(const Removal& target, nb::handle local) {
  nb::object report = local[target.remover]();
  if (truthy(report["removed"])) {
    say(pyfmt::fill(kRemovedLine, target.short_name, mod.attr("_fmt_size")(report["freed_bytes"])));
  } else if (contains(report, "partial")) {
    // Some files could not be removed: never reported as removed.
    nb::object left = nb::str(", ").attr("join")(report["partial"]);
    say(pyfmt::fill(kPartialLine, target.short_name, mod.attr("_fmt_size")(report["freed_bytes"]),
                    left));
  } else {
    say(pyfmt::fill(kNothingLine, target.short_name));
  }
}

void cmd_mmc_uninstall(nb::handle args) {
  title(kTitle);
  nb::dict local;
  // If any of the five names fails to import, the command stops before anything is measured or
  // removed.
  try {
    for (const char* name :
         {"remove_server_bin", "remove_models", "_dir_size", "_BIN_DIR", "_MODEL_DIR"}) {
      local[name] = import_name(kLocalMmcModule, name);
    }
  } catch (nb::python_error& err) {
    if (!is_ordinary_error(err)) throw;
    say(pyfmt::fill(kModuleUnavailable, err.value()));
    return;
  }
  bool models_only = truthy(nb::getattr(args, "models_only", nb::bool_(false)));
  bool all = truthy(nb::getattr(args, "all", nb::bool_(false)));
  // By default only the server is removed. --all adds the model, and --models-only drops the
  // server. With both flags set, only the model is removed.
  bool remove_server = !models_only;
  bool remove_model = all || models_only;

  std::vector<const Removal*> targets, present;
  if (remove_server) targets.push_back(&kServer);
  if (remove_model) targets.push_back(&kModel);
  // lexists also counts a broken symbolic link as present, so such a link is still offered for
  // removal.
  nb::object exists = import("os.path").attr("lexists");
  for (const Removal* target : targets) {
    if (truthy(exists(local[target->folder]))) present.push_back(target);
  }
  // When nothing is present, every selected target is listed with its path. The option hint
  // appears only when neither flag was given.
  if (present.empty()) {
    say(kNothingHead);
    for (const Removal* target : targets) {
      say(pyfmt::fill(kTargetLine, target->label, local[target->folder]));
    }
    if (!models_only && !all) say(kOptionsHint);
    return;
  }

  say(kWillRemove);
  // The total is the sum of _dir_size over the targets that are present. It is formatted once,
  // after all of them are listed.
  nb::object total = nb::int_(0);
  for (const Removal* target : present) {
    nb::object size = local["_dir_size"](local[target->folder]);
    total = total + size;
    say(pyfmt::fill(kSizedTargetLine, target->label, local[target->folder],
                    mod.attr("_fmt_size")(size)));
  }
  say(pyfmt::fill(kTotalLine, mod.attr("_fmt_size")(total)));
  // --yes skips the prompt. Any answer other than "y" or "yes" aborts with nothing removed.
  if (!truthy(nb::getattr(args, "yes", nb::bool_(false)))) {
    nb::object answer = ask();
    if (!answer.equal(nb::str("y")) && !answer.equal(nb::str("yes"))) {
      say(kAborted);
      return;
    }
  }
  say("");
  // Removal follows the selection flags, not the present list, so a target that has vanished is
  // reported through its remover's own report.
  if (remove_server) remove(kServer, local);
  if (remove_model) remove(kModel, local);
  say(kDone);
  // The kept-model note appears only when the model was not selected.
  if (!remove_model) say(kModelKept);
  for (const char* line : kClosing) say(line);
}

}  // namespace

constexpr const char* kCmdMmcUninstallDoc =
    R"(mmc-uninstall: removes the local make/model/colour pieces.

By default it removes the llama-server program, with --all also the
vision-language model files, with --models-only only those. It lists what
it will remove with the sizes and asks for confirmation (unless --yes),
then prints what each removal freed. Python packages are left installed.

Args:
    args: the parsed options: all, models_only and yes (bools).)";

void register_mmc_uninstall(nb::module_& m) {
  m.def("cmd_mmc_uninstall", &cmd_mmc_uninstall,
        nb::sig("def cmd_mmc_uninstall(args: argparse.Namespace) -> None"), "args"_a.none(),
        kCmdMmcUninstallDoc);
  // The commands look _fmt_size up on the module at each call, so they use whatever this name is
  // bound to there.
  m.def("_fmt_size", &fmt_size, "size"_a);
}

}  // namespace kanpr::cli
