// Child processes of the set-up commands: the package installer and probe
// programs, run from the interpreter's own executable one at a time.
#include "commands/commands.hpp"
#include "kanpr/pyfmt.hpp"

namespace kanpr::cli {
using namespace nb::literals;

namespace {

constexpr const char* kRule = "==================================================";
constexpr const char* kInstallerLine = "  → {}";
constexpr const char* kInstallerFailed = "  ✗ Failed: {}";

// Builds "-m pip" plus the given arguments and runs them through run_interpreter, so the installer
// always belongs to the running interpreter. The full command, with sys.executable in front, is
// echoed first. It returns true only on exit status 0. On failure it prints the stripped stderr,
// or the stripped stdout when stderr is empty, and returns false.
bool pip_run(nb::handle args) {
  nb::list pip_args;
  pip_args.append("-m");
  pip_args.append("pip");
  for (nb::handle arg : args) pip_args.append(arg);
  nb::list shown_command;
  shown_command.append(mod.attr("sys").attr("executable"));
  shown_command.extend(pip_args);
  say(pyfmt::fill(kInstallerLine, nb::str(" ").attr("join")(shown_command)));
  ChildRun run = run_interpreter(pip_args);
  if (run.code == 0) return true;
  nb::object detail = run.err.attr("strip")();
  if (!truthy(detail)) detail = run.out.attr("strip")();
  say(pyfmt::fill(kInstallerFailed, detail));
  return false;
}

}  // namespace

void title(const char* text) {
  say(text);
  say(kRule);
}

// sys.executable is read through the module's `sys` on every call, so a replaced `sys` changes
// which program runs. The return code is cast to a C++ int. stdout and stderr stay Python str
// objects because of text=True.
ChildRun run_interpreter(nb::handle args) {
  nb::list command;
  command.append(mod.attr("sys").attr("executable"));
  for (nb::handle arg : args) command.append(arg);
  nb::object done =
      import("subprocess").attr("run")(command, "capture_output"_a = true, "text"_a = true);
  return {nb::cast<int>(done.attr("returncode")), done.attr("stdout"), done.attr("stderr")};
}

// Empty or whitespace-only text gives "", because splitlines() of "" is empty. Example: "ok\nlast
// error\n" with width 4 strips to two lines and gives "last".
nb::object last_line(nb::handle text, int width) {
  nb::object lines = text.attr("strip")().attr("splitlines")();
  nb::object last = truthy(lines) ? nb::object(lines[nb::int_(-1)]) : nb::object(nb::str(""));
  return last[nb::slice(nb::none(), nb::int_(width), nb::none())];
}

// Exposed as the module attribute _pip_run, which gpu_setup's pip() calls, so a caller can replace
// the installer run.
void register_child(nb::module_& m) { m.def("_pip_run", &pip_run, "args"_a.none()); }

}  // namespace kanpr::cli
