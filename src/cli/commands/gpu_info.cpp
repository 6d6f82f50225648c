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
constexpr const char* kBackends[] = {"cpu", "cuda", "directml", "tensorrt"};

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

nb::object providers() { return import("onnxruntime").attr("get_available_providers")(); }

std::string version_suffix(const char* module, const char* prefix) {
  std::string suffix;
  guarded([&] { suffix = prefix + pyfmt::str(import(module).attr("__version__")); });
  return suffix;
}

// " (CUDA 12.2)": from PyTorch when it imports and answers, else from the
// CUDA runtime library; empty when neither tells.
std::string cuda_suffix() {
  std::string suffix;
  bool asked_torch = guarded([&] {
    nb::object torch = import("torch");
    if (truthy(torch.attr("cuda").attr("is_available")())) {
      suffix = " (CUDA " + pyfmt::str(torch.attr("version").attr("cuda")) + ")";
    }
  });
  if (asked_torch) return suffix;
  guarded([&] {
    nb::object ctypes = import("ctypes");
    nb::object runtime = ctypes.attr("CDLL")("libcudart.so");
    nb::object value = ctypes.attr("c_int")(0);
    runtime.attr("cudaRuntimeGetVersion")(ctypes.attr("byref")(value));
    long v = nb::cast<long>(value.attr("value"));
    suffix = " (CUDA " + std::to_string(v / 1000) + "." + std::to_string((v % 1000) / 10) + ")";
  });
  return suffix;
}

void cmd_gpu_info(nb::handle) {
  title(kTitle);
  say("\n📦 Package Version: ", mod.attr("__version__"));

  say("\n📊 Image Backend:");
  say(kRule40);
  std::string pillow = version_suffix("PIL", "Pillow: ");
  say(pillow.empty() ? "Pillow: installed" : pillow);

  say("\n🚀 Model Backend Support (V14–V16):");
  say(kRule40);
  nb::dict ready;
  for (const char* name : kBackends) ready[name] = false;

  try {
    import("onnxruntime");
    ready["cpu"] = true;
    say("✅ CPU (ONNX Runtime", version_suffix("onnxruntime", " "), ")");
  } catch (nb::python_error& err) {
    if (!err.matches(PyExc_ImportError)) throw;
    say("❌ CPU (ONNX Runtime not installed)");
  }

  bool checked = guarded([&] {
    if (contains(providers(), "CUDAExecutionProvider")) {
      ready["cuda"] = true;
      say("✅ CUDA", cuda_suffix(), " (GPU acceleration available)");
    } else {
      say("❌ CUDA (Not available)");
    }
  });
  if (!checked) say("❌ CUDA (Cannot check)");

  bool windows = mod.attr("platform").attr("system")().equal(nb::str("Windows"));
  if (windows) {
    checked = guarded([&] {
      if (contains(providers(), "DmlExecutionProvider")) {
        ready["directml"] = true;
        say("✅ DirectML (Windows GPU acceleration)");
      } else {
        say("❌ DirectML (Not available on Windows)");
      }
    });
    if (!checked) say("❌ DirectML (Cannot check)");
  } else {
    say("⚠️  DirectML (Windows only)");
  }

  checked = guarded([&] {
    if (contains(providers(), "TensorrtExecutionProvider")) {
      ready["tensorrt"] = true;
      std::string version = version_suffix("tensorrt", " ");
      say("✅ TensorRT", version, " (NVIDIA optimization)");
    } else {
      say("❌ TensorRT (Not available)");
      std::string version = version_suffix("tensorrt", "");
      if (!version.empty()) {
        say("   ⚠️  TensorRT ", version, " installed but not in ONNX Runtime");
        say("   💡 Install: pip install onnxruntime-gpu");
      }
    }
  });
  if (!checked) say("❌ TensorRT (Cannot check)");

  say("\n📋 Summary:");
  say(kRule40);
  say("Available models: V17");
  nb::list names;
  for (const char* name : kBackends) {
    if (truthy(ready[name])) names.append(name);
  }
  if (nb::len(names) > 0) {
    say("Backends ready: ", nb::str(", ").attr("join")(names));
  } else {
    say("⚠️  No backends available - install onnxruntime");
  }

  say("\n💡 Tips:");
  if (!truthy(ready["cpu"])) say("• Install onnxruntime: pip install onnxruntime");
  nb::tuple conflict = nb::cast<nb::tuple>(mod.attr("_detect_ort_conflict")());
  if (truthy(conflict[0])) {
    say("⚠️  ", conflict[0]);
    say("   Fix: kt-anpr gpu-setup ", conflict[1]);
  }
  if (windows && !truthy(ready["directml"])) say("• For DirectML: kt-anpr gpu-setup directml");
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

void register_gpu_info(nb::module_& m) {
  m.def("cmd_gpu_info", &cmd_gpu_info,
        nb::sig("def cmd_gpu_info(args: argparse.Namespace) -> None"), "args"_a.none(),
        kCmdGpuInfoDoc);
}

}  // namespace kanpr::cli
