// Console entry: argument rewrite, parse, and dispatch to one command handler
// with the program's exit statuses.
#include <string>

#include "cli.hpp"

namespace kanpr::cli {
using namespace nb::literals;

namespace {

constexpr const char* kCancelledText = "\nOperation cancelled.";
constexpr const char* kErrorPrefix = "Error: ";
constexpr const char* kReadWord = "read";

// Command words that are never taken for a file to read, even when a file of
// that name exists.
constexpr const char* kProtectedWords[] = {"gpu-info", "gpu-setup", "model-info", "version",
                                           "server"};
// A first argument holding one of these looks like a path or a pattern.
constexpr const char* kPathMarks[] = {".", "/", "\\", "*"};

struct Dispatch {
  const char* command;
  const char* handler;
};

// clang-format off
constexpr Dispatch kDispatch[] = {
    {"gpu-info", "cmd_gpu_info"},         {"gpu-setup", "cmd_gpu_setup"},
    {"mmc-setup", "cmd_mmc_setup"},       {"mmc-backend", "cmd_mmc_backend"},
    {"mmc-uninstall", "cmd_mmc_uninstall"}, {"model-info", "cmd_model_info"},
    {"version", "cmd_version"},           {"server", "cmd_server"},
    {"read", "cmd_read"},
};
// clang-format on

bool looks_like_input(nb::handle first) {
  for (const char* word : kProtectedWords) {
    if (first.equal(nb::str(word))) return false;
  }
  for (const char* mark : kPathMarks) {
    if (contains(first, mark)) return true;
  }
  return truthy(mod.attr("Path")(first).attr("exists")());
}

// `kt-anpr car.jpg ...` means `kt-anpr read car.jpg ...`.
void rewrite_bare_path(nb::handle argv) {
  if (nb::len(argv) < 2) return;
  nb::object first = argv[1];
  if (!nb::isinstance<nb::str>(first) || truthy(first.attr("startswith")("-"))) return;
  if (looks_like_input(first)) argv.attr("insert")(1, kReadWord);
}

void dispatch(const std::string& command, nb::handle args) {
  for (const Dispatch& entry : kDispatch) {
    if (command != entry.command) continue;
    if (command == kReadWord) give_read_defaults(args);
    nb::object result = mod.attr(entry.handler)(args);
    // These commands answer False for a failure that printed its own lines.
    if ((command == "gpu-setup" || command == "server") && result.is(Py_False)) exit_with(1);
    return;
  }
}

// Once the reader of our output has gone (`kt-anpr ... | head -1`), nothing
// more can be shown: standard output is pointed at the null device, so
// neither later prints nor the interpreter's last flush fail again.
void drop_closed_stdout() {
  nb::object os = import("os");
  try {
    nb::object null = os.attr("open")(os.attr("devnull"), os.attr("O_WRONLY"));
    os.attr("dup2")(null, mod.attr("sys").attr("stdout").attr("fileno")());
    os.attr("close")(null);
  } catch (nb::python_error& err) {
    // An output without a file behind it has nothing left to flush there.
    if (!is_ordinary_error(err)) throw;
  }
}

bool is_closed_pipe(const nb::python_error& err) { return err.matches(PyExc_BrokenPipeError); }

// Writes out what the command printed while its reader may still take it.
void flush_stdout() { mod.attr("sys").attr("stdout").attr("flush")(); }

void run_command() {
  nb::object parser = build_top_parser();
  nb::object argv = mod.attr("sys").attr("argv");
  rewrite_bare_path(argv);
  register_commands(parser);
  nb::object args = parser.attr("parse_args")(argv[nb::slice(nb::int_(1), nb::none(), nb::none())]);

  nb::object command = nb::getattr(args, "command", nb::none());
  if (command.is_none() || !truthy(command)) {
    parser.attr("print_help")();
    exit_with(0);
    return;
  }
  try {
    dispatch(nb::cast<std::string>(command), args);
  } catch (nb::python_error& err) {
    if (err.matches(PyExc_KeyboardInterrupt)) {
      say(kCancelledText);
      exit_with(1);
      return;
    }
    // Exit requests and other non-errors pass through unchanged, and so does
    // a closed output pipe: there is no one left to tell.
    if (!is_ordinary_error(err) || is_closed_pipe(err)) throw;
    say(kErrorPrefix, error_text(err));
    exit_with(1);
  } catch (const std::exception& err) {
    say(kErrorPrefix, error_text(err));
    exit_with(1);
  }
}

// A closed output pipe ends the program quietly, as command-line tools do:
// status 0 when it cut the command short, the command's own status when it
// was already ending.
void main_entry() {
  try {
    run_command();
    flush_stdout();
  } catch (nb::python_error& err) {
    if (is_closed_pipe(err)) {
      drop_closed_stdout();
      exit_with(0);
      return;
    }
    if (!err.matches(PyExc_SystemExit)) throw;
    try {
      flush_stdout();
    } catch (nb::python_error& late) {
      if (!is_closed_pipe(late)) throw;
      drop_closed_stdout();
    }
    throw;
  }
}

}  // namespace

constexpr const char* kMainDoc = R"(Runs the kt-anpr console program on the arguments in sys.argv.

A first argument that names an existing file or folder, or looks like a path
or a pattern, is read as "kt-anpr read ...". The command's handler runs and
main returns when it finishes.

Raises:
    SystemExit: 0 after printing the help when no command is given; 2 on a
        usage error; 1 when the command fails (printed as "Error: {text}"),
        is cancelled with Ctrl-C ("Operation cancelled.") or gpu-setup does
        not succeed; or the status a command exits with. A closed output
        pipe ends the program quietly with status 0.)";

void register_main(nb::module_& m) {
  m.def("main", &main_entry, nb::sig("def main() -> None"), kMainDoc);
}

}  // namespace kanpr::cli
