// `kt-anpr server logs`: the end of the background servers' log file, or a
// `tail -f` of it until the user interrupts.
#include "kanpr/quietly.hpp"
#include "server/server.hpp"

namespace kanpr::cli {
using namespace nb::literals;

namespace {

constexpr const char* kNoLogText = "No log file found";

// Ctrl-C ends the follow quietly, also when it comes while "tail" is still
// being started (the child shares the console and gets the same interrupt).
void follow(nb::handle path) {
  nb::object child;
  try {
    child = import("subprocess").attr("Popen")(nb::make_tuple("tail", "-f", nb::str(path)));
    child.attr("wait")();
  } catch (nb::python_error& err) {
    if (!err.matches(PyExc_KeyboardInterrupt)) throw;
    if (!child.is_valid()) return;
    quietly([&] { child.attr("terminate")(); });
    quietly([&] { child.attr("wait")(); });
  }
}

}  // namespace

void server_logs(nb::handle args, nb::handle get_config_dir) {
  nb::object path = mod.attr("Path")(get_config_dir()) / nb::str("logs") / nb::str("server.log");
  if (!truthy(path.attr("exists")())) {
    say(kNoLogText);
    return;
  }
  if (truthy(args.attr("follow"))) {
    follow(path);
    return;
  }
  nb::object lines = path.attr("read_text")().attr("splitlines")();
  // lines[-n:] is the last n lines for n > 0, all for 0, all but the first -n below 0.
  nb::object chosen = lines[nb::slice(-args.attr("lines"), nb::none(), nb::none())];
  for (nb::handle line : chosen) say(line);
}

}  // namespace kanpr::cli
