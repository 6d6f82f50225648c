// `kt-anpr gpu-info`: which inference back-ends the installed ONNX Runtime
// offers on this machine, with versions, the ready back-ends and repair tips.
// Every probe is guarded, so a missing back-end is a line of the report.
#include <string>

#include "commands/commands.hpp"
#include "kanpr/pyfmt.hpp"

namespace kanpr::cli {
using namespace nb::literals;

namespace {

constexpr const char* kTitle = "Kestrova ANPR System Information";
constexpr const char* kRule40 = "----------------------------------------";
constexpr const char* kPackageVersion = "\n📦 Package Version: ";
constexpr const char* kImageHeading = "\n📊 Image Backend:";
constexpr const char* kPillowVersion = "Pillow: ";
constexpr const char* kPillowInstalled = "Pillow: installed";
constexpr const char* kModelHeading = "\n🚀 Model Backend Support (V14–V16):";
constexpr const char* kCpuReady = "✅ CPU (ONNX Runtime{})";
constexpr const char* kCpuMissing = "❌ CPU (ONNX Runtime not installed)";
constexpr const char* kCudaReady = "✅ CUDA{} (GPU acceleration available)";
constexpr const char* kCudaMissing = "❌ CUDA (Not available)";
constexpr const char* kCudaUnknown = "❌ CUDA (Cannot check)";
constexpr const char* kCudaVersion = " (CUDA {})";
constexpr const char* kDirectmlReady = "✅ DirectML (Windows GPU acceleration)";
constexpr const char* kDirectmlMissing = "❌ DirectML (Not available on Windows)";
constexpr const char* kDirectmlUnknown = "❌ DirectML (Cannot check)";
constexpr const char* kDirectmlWindowsOnly = "⚠️  DirectML (Windows only)";
constexpr const char* kTensorrtReady = "✅ TensorRT{} (NVIDIA optimization)";
constexpr const char* kTensorrtMissing = "❌ TensorRT (Not available)";
constexpr const char* kTensorrtUnknown = "❌ TensorRT (Cannot check)";
constexpr const char* kTensorrtOutsideRuntime =
    "   ⚠️  TensorRT {} installed but not in ONNX Runtime";
constexpr const char* kTensorrtInstall = "   💡 Install: pip install onnxruntime-gpu";
constexpr const char* kSummaryHeading = "\n📋 Summary:";
constexpr const char* kModels = "Available models: V17";
constexpr const char* kBackendsReady = "Backends ready: ";
constexpr const char* kNoBackends = "⚠️  No backends available - install onnxruntime";
constexpr const char* kTipsHeading = "\n💡 Tips:";
constexpr const char* kInstallRuntimeTip = "• Install onnxruntime: pip install onnxruntime";
constexpr const char* kConflict = "⚠️  ";
constexpr const char* kConflictFix = "   Fix: kt-anpr gpu-setup ";
constexpr const char* kDirectmlTip = "• For DirectML: kt-anpr gpu-setup directml";
constexpr const char* kWindows = "Windows";
constexpr const char* kBackends[] = {"cpu", "cuda", "directml", "tensorrt"};

// Runs the probe and reports whether it returned normally. Python errors that is_ordinary_error
// accepts become false, and every other error propagates. Each report line below relies on this to
// turn a failed probe into an "unknown" or "missing" line.
template <class F>
bool guarded(F probe) {
  try {
    probe();
    return true;
  } catch (nb::python_error& err) {
    if (!is_ordinary_error(err)) throw;
    return false;
  }
}

// Imports onnxruntime on every call, so each provider line asks afresh.
nb::object providers() { return import("onnxruntime").attr("get_available_providers")(); }

// The prefix plus str(__version__), or an empty string when the import or the lookup fails inside
// the guard. Callers test for the empty string to choose their fallback text.
std::string version_suffix(const char* module, const char* prefix) {
  std::string suffix;
  guarded([&] { suffix = prefix + pyfmt::str(import(module).attr("__version__")); });
  return suffix;
}

// " (CUDA 12.2)": from PyTorch when it imports and answers, else from the
// CUDA runtime library; empty when neither tells.
std::string cuda_suffix() {
  // Once torch imports and the probe returns, its answer is final even when CUDA is unavailable;
  // the suffix then stays empty and the runtime library is not tried. Example for the fallback:
  // cudaRuntimeGetVersion writes 12020, so 12020/1000=12 and (12020%1000)/10=2, giving " (CUDA
  // 12.2)".
  std::string suffix;
  bool asked_torch = guarded([&] {
    nb::object torch = import("torch");
    if (truthy(torch.attr("cuda").attr("is_available")())) {
      suffix = pyfmt::str(pyfmt::fill(kCudaVersion, torch.attr("version").attr("cuda")));
    }
  });
  if (asked_torch) return suffix;
  guarded([&] {
    nb::object ctypes = import("ctypes");
    nb::object runtime = ctypes.attr("CDLL")("libcudart.so");
    nb::object value = ctypes.attr("c_int")(0);
    runtime.attr("cudaRuntimeGetVersion")(ctypes.attr("byref")(value));
    long v = nb::cast<long>(value.attr("value"));
    suffix = pyfmt::str(pyfmt::fill(
        kCudaVersion, std::to_string(v / 1000) + "." + std::to_string((v % 1000) / 10)));
  });
  return suffix;
}

// One back-end offered through the runtime's provider list: found() prints
// its line when `provider` is there (marking `key` ready), missing() when not;
// a list that cannot be read prints `unknown`.
template <class Found, class Missing>
void provider_line(nb::dict ready, const char* key, const char* provider, Found found,
                   Missing missing, const char* unknown) {
  // ready[key] is set before found() runs. Because found and missing run inside the guard, an
  // error raised while they print also yields the `unknown` line, possibly after part of their
  // output.
  bool checked = guarded([&] {
    if (contains(providers(), provider)) {
      ready[key] = true;
      found();
    } else {
      missing();
    }
  });
  if (!checked) say(unknown);
}

// The Pillow line falls back to "Pillow: installed" whenever version_suffix comes back empty,
// which happens when PIL fails to import as well as when it has no version.
void header() {
  title(kTitle);
  say(kPackageVersion, mod.attr("__version__"));
  say(kImageHeading);
  say(kRule40);
  std::string pillow = version_suffix("PIL", kPillowVersion);
  say(pillow.empty() ? kPillowInstalled : pillow);
}

// Only ImportError counts as "not installed"; any other error propagates. The suffix starts with a
// space, so the line reads "ONNX Runtime <version>", or just "ONNX Runtime" when no version is
// readable.
void cpu_line(nb::dict ready) {
  try {
    import("onnxruntime");
    ready["cpu"] = true;
    say(pyfmt::fill(kCpuReady, version_suffix("onnxruntime", " ")));
  } catch (nb::python_error& err) {
    if (!err.matches(PyExc_ImportError)) throw;
    say(kCpuMissing);
  }
}

// The CUDA version is looked up only when the provider is listed.
void cuda_line(nb::dict ready) {
  provider_line(
      ready, "cuda", "CUDAExecutionProvider", [] { say(pyfmt::fill(kCudaReady, cuda_suffix())); },
      [] { say(kCudaMissing); }, kCudaUnknown);
}

// Off Windows nothing is probed and ready["directml"] stays false, so the summary never lists it
// there.
void directml_line(nb::dict ready, bool windows) {
  if (!windows) {
    say(kDirectmlWindowsOnly);
    return;
  }
  provider_line(
      ready, "directml", "DmlExecutionProvider", [] { say(kDirectmlReady); },
      [] { say(kDirectmlMissing); }, kDirectmlUnknown);
}

// A TensorRT that imports but is not in the runtime gets a repair hint.
void tensorrt_line(nb::dict ready) {
  // When the provider is missing, a standalone tensorrt import is tried. Only if it yields a
  // version are the "installed but not in ONNX Runtime" line and the install hint printed.
  provider_line(
      ready, "tensorrt", "TensorrtExecutionProvider",
      [] { say(pyfmt::fill(kTensorrtReady, version_suffix("tensorrt", " "))); },
      [] {
        say(kTensorrtMissing);
        std::string version = version_suffix("tensorrt", "");
        if (!version.empty()) {
          say(pyfmt::fill(kTensorrtOutsideRuntime, version));
          say(kTensorrtInstall);
        }
      },
      kTensorrtUnknown);
}

// Names follow kBackends order, not the order in which they were found. Example: cpu and cuda
// ready gives "Backends ready: cpu, cuda".
void summary(nb::dict ready) {
  say(kSummaryHeading);
  say(kRule40);
  say(kModels);
  nb::list names;
  for (const char* name : kBackends) {
    if (truthy(ready[name])) names.append(name);
  }
  if (nb::len(names) > 0) {
    say(kBackendsReady, nb::str(", ").attr("join")(names));
  } else {
    say(kNoBackends);
  }
}

// _detect_ort_conflict gives (message, gpu-setup target). An empty message means there is no
// conflict, so neither line is printed. It is looked up on the module, so a replacement is used.
void tips(nb::dict ready, bool windows) {
  say(kTipsHeading);
  if (!truthy(ready["cpu"])) say(kInstallRuntimeTip);
  nb::tuple conflict = nb::cast<nb::tuple>(mod.attr("_detect_ort_conflict")());
  if (truthy(conflict[0])) {
    say(kConflict, conflict[0]);
    say(kConflictFix, conflict[1]);
  }
  if (windows && !truthy(ready["directml"])) say(kDirectmlTip);
}

// Every back-end starts as False, so summary and tips can index all four keys. The Windows test is
// made once and shared by the DirectML line and the tips, so both agree.
void cmd_gpu_info(nb::handle) {
  header();
  say(kModelHeading);
  say(kRule40);
  nb::dict ready;
  for (const char* name : kBackends) ready[name] = false;
  cpu_line(ready);
  cuda_line(ready);
  bool windows = mod.attr("platform").attr("system")().equal(nb::str(kWindows));
  directml_line(ready, windows);
  tensorrt_line(ready);
  summary(ready);
  tips(ready, windows);
}

}  // namespace

constexpr const char* kCmdGpuInfoDoc =
    R"(gpu-info: prints the package version and the inference back-ends ready here.

Reports the image library, whether ONNX Runtime's CPU, CUDA, DirectML and
TensorRT providers are available, a summary of the back-ends ready, and
tips, among them a conflict between installed ONNX Runtime packages and the
gpu-setup command that fixes it.

Args:
    args: the parsed options (none are read).)";

// The parsed arguments may be None, since none are read.
void register_gpu_info(nb::module_& m) {
  m.def("cmd_gpu_info", &cmd_gpu_info,
        nb::sig("def cmd_gpu_info(args: argparse.Namespace) -> None"), "args"_a.none(),
        kCmdGpuInfoDoc);
}

}  // namespace kanpr::cli
