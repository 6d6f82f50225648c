// The environment and set-up commands: the inference back-end switch and
// report, and the local make/model/colour set-up, choice and removal.
#pragma once

#include <string>

#include "cli.hpp"

namespace kanpr::cli {

// Title line and a rule of 50 "=" under it.
void title(const char* text);

// A finished child process: exit status and its captured output as text.
struct ChildRun {
  int code;
  nb::object out;
  nb::object err;
};
// Runs the interpreter's own executable with `args` (no shell), standard
// input shared, output captured as text, no time-out.
ChildRun run_interpreter(nb::handle args);

// Last line of a child's stripped output, cut to `width` characters.
nb::object last_line(nb::handle text, int width);

}  // namespace kanpr::cli
