// The command-line grammar of kt-anpr, built on the interpreter's argparse so
// that prefixes, help, usage and argument errors behave as users know them.
#include <span>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "kanpr/model_names.hpp"

namespace kanpr::cli {
using namespace nb::literals;

// Text printed by the server command when no sub-command is given. register_commands reuses
// everything after its first line as the server parser's epilog, so that first line must stay the
// usage line.
const char* const kServerHelp =
    "Usage: kt-anpr server <command>\n"
    "\n"
    "Server lifecycle:\n"
    "  start    Start the ANPR REST API server\n"
    "  stop     Stop the background server\n"
    "  restart  Restart the server\n"
    "  status   Check if server is running\n"
    "  list     List all running ANPR server instances\n"
    "  upgrade  Upgrade package and restart server\n"
    "  logs     View server logs\n"
    "  token    Show the API token and a dashboard sign-in link (--rotate for a new one)\n"
    "\n"
    "Server API (talk to running server):\n"
    "  detect   Send image(s) for plate detection\n"
    "  health   Show server health status\n"
    "  mmc      MMC status and quota\n"
    "  region   View/change default OCR region\n"
    "\n"
    "Quick start:\n"
    "  kt-anpr server start --daemon            # start in background\n"
    "  kt-anpr server detect car.jpg            # detect (local only)\n"
    "  kt-anpr server detect car.jpg --mmc      # detect + MMC enrichment\n"
    "  kt-anpr server detect *.jpg --region kr  # batch with region\n"
    "  kt-anpr server health                    # check health\n"
    "  kt-anpr server list                      # list all running instances\n"
    "  kt-anpr server stop --port 8001          # stop specific instance\n"
    "  kt-anpr server stop --all                # stop all instances\n"
    "  kt-anpr server mmc                       # MMC status\n"
    "  kt-anpr server region                    # view region\n"
    "  kt-anpr server region korea              # change region\n"
    "\n"
    "REST API (curl):\n"
    "  curl -X POST http://127.0.0.1:8000/api/anpr -F \"image=@car.jpg\"\n"
    "  curl -X POST http://127.0.0.1:8000/api/anpr/mmc -F \"image=@car.jpg\"\n"
    "  curl http://127.0.0.1:8000/api/health\n"
    "  (Windows PowerShell: use curl.exe instead of curl)\n"
    "\n"
    "Web UI & docs:\n"
    "  http://127.0.0.1:8000/                    # Dashboard\n"
    "  http://127.0.0.1:8000/docs                # Swagger UI\n"
    "\n"
    "Run 'kt-anpr server <command> -h' for command options.";

namespace {

// Program name that argparse shows in usage and error lines.
constexpr const char* kProg = "kestrova-anpr";
constexpr const char* kDescription = "Kestrova ANPR CLI - License Plate Detection and Recognition";
// The package version is appended to this prefix to build the --version text.
constexpr const char* kVersionPrefix = "Kestrova ANPR CLI v";
constexpr const char* kCommandsHelp = "Available commands";
constexpr const char* kServerCommandsHelp = "Server commands";

// Flag stores True when present (store_true). Value takes exactly one argument. OptionalPositional
// has nargs "?" and is None when omitted. ManyPositional has nargs "+" and needs at least one
// word.
enum class Kind { Flag, Value, OptionalPositional, ManyPositional };
// Text passes no type, so argparse keeps the string. Int and Real convert with the builtin int and
// float.
enum class Type { Text, Int, Real };

// One option. `flags` holds up to two option strings in registration order
// (a positional has its destination as its only string); `def` is the
// default written as text (nullptr: none); `choices` are separated by blanks.
struct Option {
  // When only one string is written, aggregate initialisation leaves the second entry nullptr, and
  // add_option skips it.
  const char* flags[2];
  // Given to argparse only for non-positional options. read_default and give_read_defaults look
  // options up by this name, so for kRead it must match the attribute the handlers read.
  const char* dest;
  Kind kind;
  Type type;
  // Converted through default_of, so "0.5" with Real is stored as 0.5 and "50" with Int as 50.
  const char* def;
  // For example "cpu cuda directml" becomes the choices ["cpu", "cuda", "directml"].
  const char* choices;
  const char* help;
};

struct Command {
  const char* name;
  const char* help;  // nullptr: registered without a help line
  // Left empty for commands that take no options.
  std::span<const Option> options;
};

// clang-format off
constexpr Option kGpuSetup[] = {
    {{"gpu_target"}, "gpu_target", Kind::OptionalPositional, Type::Text, "cuda",
     "cuda gpu directml cpu", "Backend to install (default: cuda)"},
};

// Every option here has a dest spelled differently from its flag, so the handler reads
// hf_endpoint, skip_llama and so on.
constexpr Option kMmcSetup[] = {
    {{"--hf-endpoint"}, "hf_endpoint", Kind::Value, Type::Text, nullptr, nullptr,
     "HuggingFace endpoint mirror (e.g. https://hf-mirror.com)"},
    {{"--server-bin"}, "server_bin", Kind::Value, Type::Text, nullptr, nullptr,
     "Path to an existing llama.cpp llama-server binary"},
    {{"--llama-variant"}, "llama_variant", Kind::Value, Type::Text, "auto",
     "auto cpu vulkan cuda metal", "Prebuilt llama-server variant to install (default: auto)"},
    {{"--llama-tag"}, "llama_tag", Kind::Value, Type::Text, nullptr, nullptr,
     "Pin a llama.cpp release tag (e.g. b10068); default: latest"},
    {{"--skip-llama"}, "skip_llama", Kind::Flag, Type::Text, nullptr, nullptr,
     "Do not auto-install llama-server, only report its status"},
    {{"--no-download"}, "no_download", Kind::Flag, Type::Text, nullptr, nullptr,
     "Do not download the model (still sets up llama-server)"},
};

// Backend is an optional positional limited to two choices. Leaving it out gives None, which the
// help line ties to showing the current backend.
constexpr Option kMmcBackend[] = {
    {{"backend"}, "backend", Kind::OptionalPositional, Type::Text, nullptr, "cloud local",
     "Backend to use (omit to show current)"},
    {{"--host"}, "host", Kind::Value, Type::Text, nullptr, nullptr,
     "Running server host (for live switch)"},
    {{"--port"}, "port", Kind::Value, Type::Int, nullptr, nullptr,
     "Running server port (for live switch)"},
};

// The short and long spellings of yes are two strings of one option and both store to args.yes.
constexpr Option kMmcUninstall[] = {
    {{"--all"}, "all", Kind::Flag, Type::Text, nullptr, nullptr,
     "Also remove the downloaded VLM model (~/.kestrova/models/vlm)"},
    {{"--models-only"}, "models_only", Kind::Flag, Type::Text, nullptr, nullptr,
     "Remove only the VLM model, keep the llama-server binary"},
    {{"-y", "--yes"}, "yes", Kind::Flag, Type::Text, nullptr, nullptr,
     "Do not prompt for confirmation"},
};

// Besides defining the read parser, this table is where process_image and give_read_defaults get
// their defaults from, so changing a default here changes both the parsed and the filled-in
// values.
constexpr Option kRead[] = {
    {{"input"}, "input", Kind::ManyPositional, Type::Text, nullptr, nullptr,
     "Input image file(s) or directory"},
    {{"--detector-model"}, "detector_model", Kind::Value, Type::Text,
     models::kDefaultDetectorModel, nullptr,
     "Detector model (320p_fp32, 640p_fp32)"},
    {{"--ocr-model"}, "ocr_model", Kind::Value, Type::Text, models::kDefaultOcrModel, nullptr,
     "OCR model (fp32, int8)"},
    {{"--region"}, "region", Kind::Value, Type::Text, models::kUniversalRegion, nullptr,
     "Region (eup/na/kr/cn/jp/univ or country code)"},
    {{"--detector-version"}, "detector_version", Kind::Value, Type::Text, models::kVersion, "v17",
     "Detector version (default: v17)"},
    {{"--ocr-version"}, "ocr_version", Kind::Value, Type::Text, models::kVersion, "v17",
     "OCR version (default: v17)"},
    {{"--backend"}, "backend", Kind::Value, Type::Text, models::kDefaultBackend,
     "cpu cuda directml",
     "Backend (default: cpu)"},
    {{"--confidence"}, "confidence", Kind::Value, Type::Real, "0.5", nullptr,
     "Min confidence threshold (default: 0.5)"},
    {{"--output"}, "output", Kind::Value, Type::Text, nullptr, nullptr, "Save annotated image"},
    {{"--json"}, "json", Kind::Value, Type::Text, nullptr, nullptr, "Save results as JSON"},
};

// No defaults are set here, so an option that is not given stays None. Both --workers and
// --threads store to args.threads.
constexpr Option kServerStart[] = {
    {{"--host"}, "host", Kind::Value, Type::Text, nullptr, nullptr,
     "Host to bind to (default: 127.0.0.1)"},
    {{"--port"}, "port", Kind::Value, Type::Int, nullptr, nullptr, "Port (default: 8000)"},
    {{"--daemon", "-d"}, "daemon", Kind::Flag, Type::Text, nullptr, nullptr, "Run in background"},
    {{"--workers", "--threads"}, "threads", Kind::Value, Type::Int, nullptr, nullptr,
     "Worker thread pool size (default: 4)"},
    {{"--config"}, "config", Kind::Value, Type::Text, nullptr, nullptr,
     "Path to server_config.yaml"},
};

// The dests target_port, target_pid and stop_all differ from the flag names. The -f here means
// force, which does not clash with -f for follow in the logs parser because each sub-command has
// its own parser.
constexpr Option kServerStop[] = {
    {{"--force", "-f"}, "force", Kind::Flag, Type::Text, nullptr, nullptr, "Force kill (SIGKILL)"},
    {{"--port"}, "target_port", Kind::Value, Type::Int, nullptr, nullptr,
     "Stop server on this port"},
    {{"--pid"}, "target_pid", Kind::Value, Type::Int, nullptr, nullptr,
     "Stop server with this PID"},
    {{"--all"}, "stop_all", Kind::Flag, Type::Text, nullptr, nullptr,
     "Stop all running ANPR servers"},
};

// Same host, port and worker options as start, without daemon or config.
constexpr Option kServerRestart[] = {
    {{"--host"}, "host", Kind::Value, Type::Text, nullptr, nullptr, "Host to bind to"},
    {{"--port"}, "port", Kind::Value, Type::Int, nullptr, nullptr, "Port"},
    {{"--workers", "--threads"}, "threads", Kind::Value, Type::Int, nullptr, nullptr,
     "Worker thread pool size"},
};

constexpr Option kServerToken[] = {
    {{"--rotate"}, "rotate", Kind::Flag, Type::Text, nullptr, nullptr,
     "Replace the token with a new one"},
};

// pip_args is one string value, not a list of words.
constexpr Option kServerUpgrade[] = {
    {{"--host"}, "host", Kind::Value, Type::Text, nullptr, nullptr, "Host after restart"},
    {{"--port"}, "port", Kind::Value, Type::Int, nullptr, nullptr, "Port after restart"},
    {{"--pip-args"}, "pip_args", Kind::Value, Type::Text, nullptr, nullptr, "Extra pip arguments"},
};

// lines has a real default, so args.lines is the int 50 when -n is not given.
constexpr Option kServerLogs[] = {
    {{"--lines", "-n"}, "lines", Kind::Value, Type::Int, "50", nullptr, "Number of lines"},
    {{"--follow", "-f"}, "follow", Kind::Flag, Type::Text, nullptr, nullptr, "Tail logs"},
};

// At least one image or pattern is required. Without --region, --host or --port those attributes
// are None.
constexpr Option kServerDetect[] = {
    {{"images"}, "images", Kind::ManyPositional, Type::Text, nullptr, nullptr,
     "Image file(s) or glob patterns"},
    {{"--mmc"}, "mmc", Kind::Flag, Type::Text, nullptr, nullptr,
     "Include MMC enrichment (make, model, color)"},
    {{"--region"}, "region", Kind::Value, Type::Text, nullptr, nullptr,
     "OCR region for this request"},
    {{"--host"}, "host", Kind::Value, Type::Text, nullptr, nullptr,
     "Server host (default: 127.0.0.1)"},
    {{"--port"}, "port", Kind::Value, Type::Int, nullptr, nullptr,
     "Server port (default: 8000)"},
};

// Shared by the health and mmc sub-commands, which take only an address.
constexpr Option kServerAddress[] = {
    {{"--host"}, "host", Kind::Value, Type::Text, nullptr, nullptr, "Server host"},
    {{"--port"}, "port", Kind::Value, Type::Int, nullptr, nullptr, "Server port"},
};

// Omitting name leaves None, which the help text ties to viewing rather than changing the region.
constexpr Option kServerRegion[] = {
    {{"name"}, "name", Kind::OptionalPositional, Type::Text, nullptr, nullptr,
     "New region (univ, euplus, eu, asia, na, korea, china, japan, or 2-letter country code)"},
    {{"--host"}, "host", Kind::Value, Type::Text, nullptr, nullptr, "Server host"},
    {{"--port"}, "port", Kind::Value, Type::Int, nullptr, nullptr, "Server port"},
};
// clang-format on

constexpr const char* kServerName = "server";
constexpr const char* kServerCommandHelp = "Manage ANPR REST API server";

// Commands in registration order; `server` is registered last, by itself,
// because it carries its own sub-commands and epilog.
constexpr Command kCommands[] = {
    {"gpu-info", "Display GPU/CUDA information", {}},
    {"gpu-setup", "Install/switch GPU backend (cuda, directml, cpu)", kGpuSetup},
    {"model-info", "Show available models, regions, and backends", {}},
    {"version", "Show version information", {}},
    {"mmc-setup", "Install local MMC deps and download the on-device VLM model", kMmcSetup},
    {"mmc-backend", "View/switch MMC backend (cloud | local)", kMmcBackend},
    {"mmc-uninstall", "Cleanly remove the on-device MMC llama-server and/or model", kMmcUninstall},
    {"read", nullptr, kRead},
};

// Registered under the server parser with dest server_command, in this order, which is also the
// order the help lists them.
constexpr Command kServerCommands[] = {
    {"start", "Start the ANPR server", kServerStart},
    {"stop", "Stop the background server", kServerStop},
    {"restart", "Restart the server", kServerRestart},
    {"status", "Check if server is running", {}},
    {"token", "Show the API token and a dashboard sign-in link", kServerToken},
    {"list", "List all running ANPR server instances", {}},
    {"upgrade", "Upgrade package and restart server", kServerUpgrade},
    {"logs", "View server logs", kServerLogs},
    {"detect", "Send image(s) to running server for detection", kServerDetect},
    {"health", "Show server health status", kServerAddress},
    {"mmc", "MMC status and quota", kServerAddress},
    {"region", "View/change server default region", kServerRegion},
};

// Returns None for Text, which tells callers to pass no type to argparse. The builtins module is
// imported again on each call.
nb::object type_of(Type type) {
  nb::object builtins = import("builtins");
  switch (type) {
    case Type::Int:
      return builtins.attr("int");
    case Type::Real:
      return builtins.attr("float");
    case Type::Text:
      break;
  }
  return nb::none();
}

// The option's default as the parser stores it: converted by its type; None
// where it has none.
nb::object default_of(const Option& opt) {
  // Without a textual default, the result is None. Otherwise the text is passed through the
  // option's type, so a value that does not parse raises here, when the parser is being built.
  if (!opt.def) return nb::none();
  nb::object type = type_of(opt.type);
  return type.is_none() ? nb::str(opt.def) : type(nb::str(opt.def));
}

// Python's split with no argument splits on runs of whitespace and drops blanks at either end.
nb::list split_words(const char* text) { return nb::cast<nb::list>(nb::str(text).attr("split")()); }

// Translates one Option row into a single add_argument call, keeping the option strings in table
// order.
void add_option(nb::handle parser, const Option& opt) {
  nb::list flags;
  // Skips the nullptr that fills the unused second slot.
  for (const char* flag : opt.flags) {
    if (flag) flags.append(flag);
  }
  nb::dict kw;
  kw["help"] = opt.help;
  switch (opt.kind) {
    case Kind::Flag:
      kw["action"] = "store_true";
      break;
    case Kind::OptionalPositional:
      kw["nargs"] = "?";
      break;
    case Kind::ManyPositional:
      kw["nargs"] = "+";
      break;
    case Kind::Value:
      break;
  }
  // argparse takes a positional's destination from its name.
  bool positional = opt.kind == Kind::OptionalPositional || opt.kind == Kind::ManyPositional;
  // argparse raises if a positional is also given a dest keyword.
  if (!positional) kw["dest"] = opt.dest;
  nb::object type = type_of(opt.type);
  if (!type.is_none()) kw["type"] = type;
  // With no default here, argparse supplies its own: None for values and positionals, False for
  // store_true flags.
  if (opt.def) kw["default"] = default_of(opt);
  // The choices are compared with the value after type conversion.
  if (opt.choices) kw["choices"] = split_words(opt.choices);
  // The option strings go in as positional arguments and the rest as keywords.
  parser.attr("add_argument")(*flags, **kw);
}

// The default kw is a new empty dict on each call, so keywords never carry over from one command
// to the next. A command without help text is still accepted but gets no line of its own in the
// command list.
nb::object add_command(nb::handle group, const Command& cmd, nb::dict kw = {}) {
  if (cmd.help) kw["help"] = cmd.help;
  nb::object parser = group.attr("add_parser")(cmd.name, **kw);
  for (const Option& opt : cmd.options) add_option(parser, opt);
  return parser;
}

// This formatter prints the description and the epilog with their line breaks as written, which
// the server epilog relies on.
nb::object raw_description() { return mod.attr("argparse").attr("RawDescriptionHelpFormatter"); }

}  // namespace

// Linear search of kRead by dest. For example "confidence" gives 0.5, and "output", which has no
// default, gives None, as does any name not in the table.
nb::object read_default(const char* dest) {
  for (const Option& opt : kRead) {
    if (std::string_view(opt.dest) == dest) return default_of(opt);
  }
  return nb::none();
}

// Fills in only Value options that are missing entirely. Positionals, flags and attributes already
// present, even when None, are left as they are.
void give_read_defaults(nb::handle args) {
  for (const Option& opt : kRead) {
    // The region is left out: the recognition falls back on its default itself.
    if (opt.kind == Kind::Value && opt.dest != std::string_view("region") &&
        !nb::hasattr(args, opt.dest)) {
      nb::setattr(args, opt.dest, default_of(opt));
    }
  }
}

// The --version action prints "Kestrova ANPR CLI v" followed by the package version, then exits.
nb::object build_top_parser() {
  nb::object parser = mod.attr("argparse")
                          .attr("ArgumentParser")("prog"_a = kProg, "description"_a = kDescription,
                                                  "formatter_class"_a = raw_description());
  nb::object version = nb::str(kVersionPrefix) + nb::str(mod.attr("__version__"));
  parser.attr("add_argument")("--version", "action"_a = "version", "version"_a = version);
  return parser;
}

// The dest "command" puts the chosen command's name in args.command; it is None when none is
// given, which main checks. Call this after build_top_parser and before parse_args.
void register_commands(nb::handle parser) {
  nb::object commands =
      parser.attr("add_subparsers")("dest"_a = "command", "help"_a = kCommandsHelp);
  for (const Command& cmd : kCommands) add_command(commands, cmd);

  // The epilog is the module's usage text after its first line.
  nb::dict kw;
  kw["formatter_class"] = raw_description();
  // partition returns (head, separator, tail), and [2] is everything after the first newline. This
  // depends on _SERVER_HELP being set on the module before main runs.
  kw["epilog"] = nb::str(mod.attr("_SERVER_HELP")).attr("partition")("\n")[2];
  // The server parser gets no options of its own; its sub-commands are added to it below.
  nb::object server = add_command(commands, {kServerName, kServerCommandHelp, {}}, kw);
  nb::object sub =
      server.attr("add_subparsers")("dest"_a = "server_command", "help"_a = kServerCommandsHelp);
  for (const Command& cmd : kServerCommands) add_command(sub, cmd);
}

}  // namespace kanpr::cli
