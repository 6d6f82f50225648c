// `kt-anpr gpu-setup`: switches the interpreter's ONNX Runtime build between
// the CPU, CUDA and DirectML packages. The wanted package is installed and
// proven before the others go; a switch that fails, or leaves the wanted
// provider unusable, puts back exactly the packages that were there before.
#include <initializer_list>
#include <string>
#include <string_view>

#include "commands/commands.hpp"
#include "kanpr/pyfmt.hpp"

namespace kanpr::cli {
using namespace nb::literals;

namespace {

// `name` is the gpu_target value. `package` is the distribution name compared with what is
// installed. `requirement` is what pip installs, extras included. `provider` is the name expected
// from get_available_providers().
struct Target {
  const char* name;
  const char* package;
  const char* requirement;
  const char* provider;
};
// "cuda" and "gpu" are two spellings of one target: same package, same requirement, same provider.
constexpr Target kTargets[] = {
    {"cuda", "onnxruntime-gpu", "onnxruntime-gpu[cuda,cudnn]", "CUDAExecutionProvider"},
    {"gpu", "onnxruntime-gpu", "onnxruntime-gpu[cuda,cudnn]", "CUDAExecutionProvider"},
    {"directml", "onnxruntime-directml", "onnxruntime-directml", "DmlExecutionProvider"},
    {"cpu", "onnxruntime", "onnxruntime", "CPUExecutionProvider"},
};
// The three packages this command switches between. Removals and rollback only ever touch these,
// even though installed_ort() records every name starting with "onnxruntime".
constexpr const char* kOrtPackages[] = {"onnxruntime", "onnxruntime-gpu", "onnxruntime-directml"};
constexpr const char* kOrtPrefix = "onnxruntime";
constexpr const char* kCpuProvider = "CPUExecutionProvider";

// Probe programs run in a child interpreter.
constexpr const char* kImportProbe = "import onnxruntime; print(onnxruntime.__version__)";
// The assert makes an empty version string a non-zero exit, so import_ok() counts it as a failure.
constexpr const char* kImportCheckProbe =
    "import onnxruntime as o; assert o.__version__; print(o.__version__)";
// The output is prefixed with a mark so that answer_line() can find the JSON among anything else
// the child prints.
constexpr const char* kProvidersProbe =
    "import json, onnxruntime as o; print('PROVIDERS_JSON:' + "
    "json.dumps(o.get_available_providers()))";
constexpr const char* kCudaProbe =
    "import json; from kestrova_anpr.utils import cuda_runtime_problem; "
    "print('CUDA_PROBLEM:' + json.dumps(cuda_runtime_problem()))";
constexpr const char* kProvidersMark = "PROVIDERS_JSON:";
constexpr const char* kCudaMark = "CUDA_PROBLEM:";
// Used when the CUDA probe prints no marked line. verify() treats this non-empty text as a
// problem, so an unanswered probe never counts as CUDA ready.
constexpr const char* kCudaUnchecked = "could not check whether CUDA starts";

constexpr const char* kMacCuda =
    "onnxruntime-gpu (CUDA) is not available on macOS. Apple Silicon/Intel Macs use CPU "
    "inference. Run: kt-anpr gpu-setup cpu";
constexpr const char* kArmCuda =
    "onnxruntime-gpu CUDA wheels are x86_64-only. ARM64 Linux must use CPU inference. Run: "
    "kt-anpr gpu-setup cpu";
constexpr const char* kDirectmlOnly =
    "onnxruntime-directml is Windows-only (detected: {}). Run: kt-anpr gpu-setup cpu or cuda.";
constexpr const char* kGpuConflict =
    "Both onnxruntime (CPU) and onnxruntime-gpu are installed — GPU provider may be hidden";
constexpr const char* kDmlConflict =
    "Both onnxruntime (CPU) and onnxruntime-directml are installed — DirectML provider may be "
    "hidden";

constexpr const char* kTitle = "\nKestrova ANPR — GPU Setup ({})";
constexpr const char* kImportOk = "  ✓ onnxruntime {} imports OK";

// Lines of the verification report.
constexpr const char* kVerifying = "\n🔍 Verifying...";
constexpr const char* kNoProviders = "✗ Cannot read providers after install";
constexpr const char* kCudaCannotStart[] = {
    "⚠️  onnxruntime-gpu is installed, but CUDA cannot start:", "   {}",
    "   Models would run on the CPU. Possible causes:",
    "   • the NVIDIA libraries are missing: pip install 'onnxruntime-gpu[cuda,cudnn]'",
    "   • the NVIDIA driver is older than this onnxruntime-gpu needs (check: nvidia-smi)"};
constexpr const char* kAvailable = "✅ {} is available!";
constexpr const char* kProvidersLine = "   Providers: {}";
constexpr const char* kGpuReady = "   GPU ready: onnxruntime starts CUDA";
constexpr const char* kNotFound = "⚠️  {} not found in providers: {}";
constexpr const char* kCudaCauses[] = {
    "   Possible causes:",
    "   • onnxruntime-gpu is not installed: pip install 'onnxruntime-gpu[cuda,cudnn]'",
    "   • the NVIDIA driver is missing or too old", "   Check: nvidia-smi"};
constexpr const char* kDoneLines[] = {
    "\n✅ Done. Use --backend {} to enable:", "   kt-anpr photo.jpg --backend {}",
    "   kt-anpr server start  (set backend in server_config.yaml)"};
constexpr const char* kNotUsable = "\n✗ {} is not usable with the installed {}.";

// Lines of the switch.
constexpr const char* kInstalledHead = "\n📦 Currently installed:";
constexpr const char* kAlreadyInstalled = "\n✅ {} {} already installed, no conflicts.";
constexpr const char* kTopUp = "   Making sure the NVIDIA CUDA libraries are there too...";
constexpr const char* kSettingUp[] = {
    "\n🔧 Setting up {} backend...",
    "   (atomic: install new → verify → remove old; rollback on failure)"};
constexpr const char* kStep1 = "\n  Step 1: {} {}...";
constexpr const char* kStep1Failed[] = {
    "\n✗ Failed to install {}.", "   Environment UNCHANGED — your previous setup still works.",
    "   Manual retry: pip install {}"};
constexpr const char* kStep2 = "\n  Step 2: Verifying {} import...";
constexpr const char* kStep2Failed = "  ✗ onnxruntime import failed after install:";
constexpr const char* kRollingBack = "   Rolling back to the packages installed before...";
constexpr const char* kStep3 = "\n  Step 3: Removing conflicting packages...";
constexpr const char* kUninstalling = "  Uninstalling {}...";
constexpr const char* kUninstallFailed[] = {
    "  ⚠️  Could not uninstall {0} — but {1} is installed and works.",
    "     You may see provider conflicts. Run manually: pip uninstall {0} -y"};
constexpr const char* kStep3b =
    "\n  Step 3b: Restoring {} files shared with the removed package...";
constexpr const char* kStep3bFailed[] = {
    "\n✗ Could not reinstall {} after removing the old package.",
    "   onnxruntime is very likely broken right now. Fix with:",
    "     pip install --force-reinstall {}"};
constexpr const char* kStep3bImportFailed[] = {"\n✗ onnxruntime still does not import cleanly.",
                                               "   Fix with: pip install --force-reinstall {}"};
constexpr const char* kRestored = "  ✓ Restored: {}";
constexpr const char* kRestoredNone = "  ✓ Restored: no ONNX Runtime package, as before";
constexpr const char* kRestoreFailed =
    "  ✗ Could not restore the previous packages. Fix with: pip install --force-reinstall "
    "--no-deps {}";

// An unknown name raises KeyError carrying repr(name). supported() passes any name other than
// cuda, gpu and directml, so this lookup is where such a name stops.
const Target& target_of(nb::handle name) {
  for (const Target& target : kTargets) {
    if (name.equal(nb::str(target.name))) return target;
  }
  raise(PyExc_KeyError, pyfmt::repr(name));
}

bool is_cuda(nb::handle name) { return name.equal(nb::str("cuda")) || name.equal(nb::str("gpu")); }

// The back-end name for --backend hints: "gpu" is spelt "cuda" there.
nb::object backend_name(nb::handle name) {
  return name.equal(nb::str("gpu")) ? nb::object(nb::str("cuda")) : nb::borrow(name);
}

// One installer run through the module's _pip_run.
bool pip(nb::handle args) { return truthy(mod.attr("_pip_run")(args)); }
bool pip(std::initializer_list<nb::object> args) {
  nb::list list;
  for (const nb::object& arg : args) list.append(arg);
  return pip(list);
}

// Every installed distribution whose lower-cased name begins "onnxruntime",
// with its version, in the interpreter's listing order (a later one wins).
nb::dict installed_ort() {
  nb::dict found;
  for (nb::handle dist : import("importlib.metadata").attr("distributions")()) {
    nb::object meta = dist.attr("metadata");
    nb::object name = meta["Name"].attr("lower")();
    if (truthy(name.attr("startswith")(kOrtPrefix))) found[name] = meta["Version"];
  }
  return found;
}

// Returns (ok, reason), with an empty reason when ok. Example: "gpu" on Linux reporting "aarch64"
// gives (False, the ARM message). "cpu" always passes. A DirectML refusal names the detected
// system.
nb::tuple supported(nb::handle name) {
  nb::object platform = mod.attr("platform");
  nb::object system = platform.attr("system")();
  nb::object machine = platform.attr("machine")().attr("lower")();
  auto verdict = [](bool ok, nb::object reason) { return nb::make_tuple(ok, reason); };
  if (is_cuda(name)) {
    if (system.equal(nb::str("Darwin"))) return verdict(false, nb::str(kMacCuda));
    if (system.equal(nb::str("Linux")) &&
        (machine.equal(nb::str("aarch64")) || machine.equal(nb::str("arm64")))) {
      return verdict(false, nb::str(kArmCuda));
    }
  }
  if (name.equal(nb::str("directml")) && !system.equal(nb::str("Windows"))) {
    return verdict(false, pyfmt::fill(kDirectmlOnly, system));
  }
  return verdict(true, nb::str(""));
}

// Returns (message, gpu-setup target that resolves it), or ("", "") when there is no conflict or
// the listing fails with an ordinary error. The GPU pair is checked first, so with all three
// packages installed only the CUDA conflict is reported.
nb::tuple detect_conflict() {
  try {
    nb::set names;
    for (nb::handle dist : import("importlib.metadata").attr("distributions")()) {
      names.add(dist.attr("metadata")["Name"].attr("lower")());
    }
    auto has = [&](const char* name) { return contains(names, name); };
    if (has("onnxruntime") && has("onnxruntime-gpu")) return nb::make_tuple(kGpuConflict, "cuda");
    if (has("onnxruntime") && has("onnxruntime-directml")) {
      return nb::make_tuple(kDmlConflict, "directml");
    }
  } catch (nb::python_error& err) {
    if (!is_ordinary_error(err)) throw;
  }
  return nb::make_tuple("", "");
}

// Builds ["-c", program] for run_interpreter.
nb::list probe_args(const char* program) {
  nb::list args;
  args.append("-c");
  args.append(program);
  return args;
}

// Runs in a fresh child interpreter, so the freshly written package files are what gets imported.
// On failure it shows stderr, or stdout when stderr is empty, cut to the first 160 characters of
// the last line.
bool import_ok() {
  ChildRun run = run_interpreter(probe_args(kImportCheckProbe));
  if (run.code == 0) {
    say(pyfmt::fill(kImportOk, run.out.attr("strip")()));
    return true;
  }
  nb::object detail = truthy(run.err) ? run.err : run.out;
  say("  ✗ ", last_line(detail, 160));
  return false;
}

// The JSON after the last line of `out` that begins with `mark`; `fallback`
// when there is none.
nb::object answer_line(nb::handle out, const char* mark, nb::handle fallback) {
  nb::object found = nb::borrow(fallback);
  size_t skip = std::string_view(mark).size();
  for (nb::handle line : out.attr("splitlines")()) {
    if (truthy(line.attr("startswith")(mark))) {
      found =
          mod.attr("json").attr("loads")(line[nb::slice(nb::int_(skip), nb::none(), nb::none())]);
    }
  }
  return found;
}

// Prints the report; true when the expected provider is listed and, for
// CUDA, starts.
bool verify(nb::handle name) {
  say(kVerifying);
  ChildRun run = run_interpreter(probe_args(kProvidersProbe));
  nb::object providers = answer_line(run.out, kProvidersMark, nb::list());
  if (!truthy(providers)) {
    say(kNoProviders);
    nb::object err = run.err.attr("strip")();
    if (truthy(err)) say("   ", last_line(err, 160));
    return false;
  }
  const char* expected = kCpuProvider;
  for (const Target& target : kTargets) {
    if (name.equal(nb::str(target.name))) expected = target.provider;
  }
  bool listed = contains(providers, expected);
  nb::object problem = nb::none();
  if (is_cuda(name) && listed) {
    ChildRun cuda = run_interpreter(probe_args(kCudaProbe));
    problem = answer_line(cuda.out, kCudaMark, nb::str(kCudaUnchecked));
  }
  nb::object joined = nb::str(", ").attr("join")(providers);
  bool usable = listed && !truthy(problem);
  if (listed && truthy(problem)) {
    nb::object text = nb::str(problem)[nb::slice(nb::none(), nb::int_(200), nb::none())];
    for (const char* line : kCudaCannotStart) say(pyfmt::fill(line, text));
  } else if (listed) {
    say(pyfmt::fill(kAvailable, expected));
    say(pyfmt::fill(kProvidersLine, joined));
    if (is_cuda(name)) say(kGpuReady);
  } else {
    say(pyfmt::fill(kNotFound, expected, joined));
    if (is_cuda(name)) {
      for (const char* line : kCudaCauses) say(line);
    }
  }
  return usable;
}

// backend_name() rewrites "gpu" as "cuda", since that is the spelling --backend takes.
void done_lines(nb::handle name) {
  for (const char* line : kDoneLines) say(pyfmt::fill(line, backend_name(name)));
}

// Puts back the ONNX Runtime packages of `before`, versions included, when the
// installation differs from it now. False when that fails.
bool restore(nb::handle before) {
  nb::dict now = installed_ort();
  nb::list extra, wanted, shown;
  bool differs = false;
  for (const char* package : kOrtPackages) {
    bool had = contains(before, package);
    if (contains(now, package) && !had) extra.append(package);
    if (!had) continue;
    nb::object version = before[package];
    if (!contains(now, package) || !now[package].equal(version)) differs = true;
    wanted.append(nb::str(package) + nb::str("==") + nb::str(version));
    shown.append(nb::str(package) + nb::str(" ") + nb::str(version));
  }
  if (!differs && nb::len(extra) == 0) return true;
  say(kRollingBack);
  bool ok = true;
  if (nb::len(extra) > 0) {
    nb::list args;
    args.append("uninstall");
    args.extend(extra);
    args.append("-y");
    ok = pip(args);
  }
  // Packages share files: the kept ones are written again whole.
  if (ok && nb::len(wanted) > 0) {
    nb::list args;
    for (const char* arg : {"install", "--force-reinstall", "--no-deps"}) args.append(arg);
    args.extend(wanted);
    ok = pip(args);
  }
  nb::object listing = nb::str(", ").attr("join")(shown);
  if (!ok) {
    say(pyfmt::fill(kRestoreFailed, nb::str(" ").attr("join")(wanted)));
  } else if (nb::len(wanted) > 0) {
    say(pyfmt::fill(kRestored, listing));
  } else {
    say(kRestoredNone);
  }
  return ok;
}

// The report, then "Done" when the provider is usable; otherwise a failure
// line and, after a switch, the previous packages back.
bool finish(nb::handle name, const Target& target, nb::handle before) {
  if (verify(name)) {
    done_lines(name);
    return true;
  }
  say(pyfmt::fill(kNotUsable, target.provider, target.package));
  if (!before.is_none()) restore(before);
  return false;
}

// A failure's first line; its manual fix only when the previous packages
// could not be put back.
template <size_t N>
void say_failure(const char* const (&lines)[N], nb::handle package, nb::handle before) {
  say(pyfmt::fill(lines[0], package));
  if (restore(before)) return;
  for (size_t i = 1; i < N; ++i) say(pyfmt::fill(lines[i], package));
}

// Reached when the target is the only switchable package installed. For CUDA the requirement
// carries extras, so a plain install tops up the NVIDIA libraries; that run's result is not
// checked. Verification follows with no rollback.
bool nothing_to_switch(nb::handle name, const Target& target, nb::handle version) {
  say(pyfmt::fill(kAlreadyInstalled, target.package, version));
  if (std::string_view(target.requirement) != target.package) {
    say(kTopUp);
    pip({nb::str("install"), nb::str(target.requirement)});
  }
  return finish(name, target, nb::none());
}

// Unsupported platforms are refused before anything is installed. `before` is taken ahead of every
// change and is the basis of each rollback. An already-present target is force-reinstalled so its
// files are rewritten. A failed uninstall only warns and moves on. Because packages share files,
// step 3b rewrites the target after removals and re-proves the import through _import_ok. finish()
// then rolls back if the provider is unusable.
nb::object cmd_gpu_setup(nb::handle args) {
  nb::object name = args.attr("gpu_target");
  title(pyfmt::fill(kTitle, name).c_str());
  nb::tuple verdict = nb::cast<nb::tuple>(mod.attr("_gpu_target_supported")(name));
  if (!truthy(verdict[0])) {
    say("\n✗ ", verdict[1]);
    return nb::bool_(false);
  }
  nb::tuple conflict = nb::cast<nb::tuple>(mod.attr("_detect_ort_conflict")());
  if (truthy(conflict[0])) say("\n⚠️  ", conflict[0]);

  nb::dict before = installed_ort();
  if (nb::len(before) > 0) {
    say(kInstalledHead);
    for (nb::handle package : import("builtins").attr("sorted")(before)) {
      say("   ", package, " ", before[package]);
    }
  }
  const Target& target = target_of(name);
  nb::str package(target.package);
  nb::list removals;
  for (const char* other : kOrtPackages) {
    if (std::string_view(other) != target.package && contains(before, other)) {
      removals.append(other);
    }
  }
  bool reinstall = contains(before, package);
  if (nb::len(removals) == 0 && reinstall) {
    return nb::bool_(nothing_to_switch(name, target, before[package]));
  }

  for (const char* line : kSettingUp) say(pyfmt::fill(line, name));
  say(pyfmt::fill(kStep1, reinstall ? "Reinstalling" : "Installing", package));
  bool installed =
      reinstall
          ? pip({nb::str("install"), nb::str("--force-reinstall"), nb::str(target.requirement)})
          : pip({nb::str("install"), nb::str(target.requirement)});
  if (!installed) {
    say(pyfmt::fill(kStep1Failed[0], package));
    // The "Environment UNCHANGED" line appears only when the rollback succeeded. The manual retry
    // line always follows.
    if (restore(before)) say(kStep1Failed[1]);
    say(pyfmt::fill(kStep1Failed[2], package));
    return nb::bool_(false);
  }

  say(pyfmt::fill(kStep2, package));
  ChildRun proof = run_interpreter(probe_args(kImportProbe));
  if (proof.code != 0) {
    say(kStep2Failed);
    say("    ", proof.err.attr("strip")()[nb::slice(nb::none(), nb::int_(200), nb::none())]);
    restore(before);
    return nb::bool_(false);
  }
  say(pyfmt::fill(kImportOk, proof.out.attr("strip")()));

  if (nb::len(removals) > 0) {
    say(kStep3);
    for (nb::handle old : removals) {
      say(pyfmt::fill(kUninstalling, old));
      if (!pip({nb::str("uninstall"), nb::borrow(old), nb::str("-y")})) {
        for (const char* line : kUninstallFailed) say(pyfmt::fill(line, old, package));
      }
    }
    say(pyfmt::fill(kStep3b, package));
    if (!pip({nb::str("install"), nb::str("--force-reinstall"), nb::str("--no-deps"), package})) {
      say_failure(kStep3bFailed, package, before);
      return nb::bool_(false);
    }
    if (!truthy(mod.attr("_import_ok")())) {
      say_failure(kStep3bImportFailed, package, before);
      return nb::bool_(false);
    }
  }
  return nb::bool_(finish(name, target, before));
}

}  // namespace

constexpr const char* kCmdGpuSetupDoc =
    R"(gpu-setup: switches the inference runtime package to a back-end.

Installs the ONNX Runtime package of the target (onnxruntime-gpu with the
NVIDIA libraries for "cuda"/"gpu", onnxruntime-directml for "directml",
onnxruntime for "cpu"), checks in a fresh interpreter that it imports,
removes the other ONNX Runtime packages, and verifies that the target's
execution provider is offered. On any failure the packages installed
before are put back. Each step is printed. A target this machine cannot
run (CUDA on macOS or ARM, DirectML outside Windows) is refused.

Args:
    args: the parsed options: gpu_target ("cuda", "gpu", "directml" or
        "cpu").

Returns:
    True when the target's provider is ready; False otherwise.)";

void register_gpu_setup(nb::module_& m) {
  m.def("cmd_gpu_setup", &cmd_gpu_setup,
        nb::sig("def cmd_gpu_setup(args: argparse.Namespace) -> bool"), "args"_a.none(),
        kCmdGpuSetupDoc);
  m.def("_gpu_target_supported", &supported, "target"_a);
  m.def("_detect_ort_conflict", &detect_conflict);
  m.def("_import_ok", &import_ok);
  // verify()'s result is dropped, so this entry point only prints the report and returns None.
  m.def("_verify_provider", [](nb::handle target) { verify(target); }, "target"_a);
}

}  // namespace kanpr::cli
