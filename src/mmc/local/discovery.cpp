// Which llama-server executable to run, the platform pair for picking a
// prebuilt build, GPU presence, and a test run of an executable.
#include "kanpr/scope.hpp"
#include "local.hpp"

namespace kanpr::mmc_local {
using namespace nb::literals;
namespace {

// Chooses which llama-server executable to start, reports the system and a normalised
// architecture, detects a GPU by looking for nvidia-smi on the search path, and test-runs a
// candidate with --version. Every lookup goes through attributes of the module object `mod`, and
// the public `find_server_bin` delegates to the registered `_find_server_bin`, so values or
// functions replaced on the module change the outcome. The path recorded in the marker file is one
// step of the search order.
constexpr const char* kBareName = "llama-server";
constexpr const char* kEnvVar = "KESTROVA_LLAMA_SERVER";
constexpr int kProbeTimeout = 30;

bool exists(nb::handle path) { return truthy(mod.attr("os").attr("path").attr("exists")(path)); }

// The marker file's trimmed content when it names an existing entry; None
// when it does not or cannot be read.
nb::object marker_path() {
  nb::object marker = mod.attr("_BIN_MARKER");
  if (!exists(marker)) return nb::none();
  try {
    nb::object f = mod.attr("io").attr("open")(marker);
    auto closer = closing(f);
    nb::object content = f.attr("read")().attr("strip")();
    if (given(content) && exists(content)) return content;
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
  }
  return nb::none();
}

// Calls through the module attribute rather than find_server_bin_impl directly, so a function
// assigned to `_find_server_bin` is the one used.
nb::object find_server_bin(nb::handle override_path) {
  return mod.attr("_find_server_bin")(override_path);
}

nb::tuple os_arch() {
  nb::object platform = mod.attr("platform");
  nb::object system = platform.attr("system")().attr("lower")();
  std::string arch = nb::cast<std::string>(platform.attr("machine")().attr("lower")());
  // Both spellings of 64-bit x86 become x64 and aarch64 becomes arm64, the spelling llama_asset
  // builds archive names from; any other machine string passes through lower-cased.
  if (arch == "x86_64" || arch == "amd64") arch = "x64";
  if (arch == "aarch64") arch = "arm64";
  return nb::make_tuple(system, arch);
}

bool gpu_present() { return !mod.attr("shutil").attr("which")("nvidia-smi").is_none(); }

bool server_bin_runs(nb::handle path) {
  try {
    nb::object subprocess = mod.attr("subprocess");
    nb::object done = subprocess.attr("run")(
        nb::make_tuple(path, "--version"), "capture_output"_a = true, "timeout"_a = kProbeTimeout);
    // A zero exit status is enough; otherwise the binary still counts as runnable when either
    // captured stream, lower-cased, contains "version", e.g. a build that prints "Version: ..."
    // and exits with 1.
    if (nb::cast<long long>(done.attr("returncode")) == 0) return true;
    std::string seen;
    for (const char* stream : {"stdout", "stderr"}) {
      nb::object data = done.attr(stream);
      if (data.is_none()) continue;
      nb::bytes raw(data);
      seen.append(raw.c_str(), raw.size());
    }
    for (char& c : seen) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return seen.find("version") != std::string::npos;
  } catch (nb::python_error& e) {
    // Errors that is_ordinary_error accepts, the timeout among them if it accepts that, mean "does
    // not run"; any other error propagates.
    if (!is_ordinary_error(e)) throw;
    return false;
  }
}

// Order: an override is returned unchecked; then the environment variable, only if its path
// exists; then the marker's path; then llama-server on the search path; last the bare name, which
// existing_server compares against to tell that nothing was found.
nb::object find_server_bin_impl(nb::handle override_path) {
  if (given(override_path)) return nb::borrow(override_path);
  nb::object from_env = mod.attr("os").attr("environ").attr("get")(kEnvVar);
  if (given(from_env) && exists(from_env)) return from_env;
  nb::object recorded = marker_path();
  if (!recorded.is_none()) return recorded;
  nb::object on_path = mod.attr("shutil").attr("which")(kBareName);
  if (!on_path.is_none()) return on_path;
  return nb::str(kBareName);
}

}  // namespace

constexpr const char* kFindDoc =
    R"(The llama-server program to start: ``override`` when given, else the one
installed by ``download_server_bin``, else one on the search path; the bare
name "llama-server" when none is found.)";

void register_discovery(nb::module_& m) {
  m.def("find_server_bin", &find_server_bin,
        nb::sig("def find_server_bin(override: str | None = None) -> str"),
        "override"_a.none() = nb::none(), kFindDoc);
  m.def("_find_server_bin", &find_server_bin_impl, "override"_a.none());
  m.def("_os_arch", &os_arch);
  m.def("_gpu_present", &gpu_present);
  m.def("_server_bin_runs", &server_bin_runs, "path"_a.none());
}

}  // namespace kanpr::mmc_local
