// Interop helpers shared by every module: imports, exceptions with exact
// texts, environment reads and late-bound module globals.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>

namespace kanpr {
namespace nb = nanobind;

// Imports a module (cached by the interpreter's sys.modules).
nb::object import(const char* name);

// Raises `exc_type(msg)` as `raise exc_type(msg) from None`: no cause shown.
[[noreturn]] void raise(nb::handle exc_type, const std::string& msg);
// Raises an already built exception instance the same way.
[[noreturn]] void raise_instance(nb::handle exc);

// Builtin exception classes by name ("ValueError", "RuntimeError", ...).
nb::object builtin_exc(const char* name);

// True when the pending python_error is an instance of `type`.
bool matches(const nb::python_error& err, nb::handle type);

// Reads os.environ afresh on each call; nullopt when unset.
std::optional<std::string> env(const char* name);

// A module's own globals, looked up on every use as a Python module's global
// would be, so that tests and callers can replace them.
class ModuleRef {
 public:
  void bind(nb::handle module) { mod_ = module; }
  nb::handle module() const { return mod_; }
  nb::object attr(const char* name) const { return mod_.attr(name); }
  bool has(const char* name) const { return nb::hasattr(mod_, name); }

 private:
  nb::handle mod_;
};

}  // namespace kanpr
