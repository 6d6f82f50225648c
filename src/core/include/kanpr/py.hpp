// Interop helpers shared by every module: imports, exceptions with exact
// texts, membership, environment reads and late-bound module globals.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>

namespace kanpr {
namespace nb = nanobind;

// Imports a module (cached by the interpreter's sys.modules).
nb::object import(const char* name);
// `from module import name`: an attribute of the module, else its submodule of
// that name; ImportError "cannot import name ..." when it has neither.
nb::object import_name(const char* module, const char* name);

// Raises `exc_type(msg)` as `raise exc_type(msg) from None`: no cause shown.
// Built-in classes are passed by handle: raise(PyExc_ValueError, text). A
// message given as a Python str is passed on as it is (lone surrogates too).
[[noreturn]] void raise(nb::handle exc_type, const std::string& msg);
[[noreturn]] void raise(nb::handle exc_type, nb::handle msg);
// `raise exc` of an already built instance, its cause and context untouched.
[[noreturn]] void raise_instance(nb::handle exc);
// The error that `raise exc` raises, to hold and throw later.
nb::python_error error_of(nb::handle exc);

// True when the error is an ordinary one (an Exception), as opposed to an
// interruption such as KeyboardInterrupt or SystemExit that must pass on.
inline bool is_ordinary_error(const nb::python_error& err) { return err.matches(PyExc_Exception); }

// `item in container`; an error raised by the container propagates.
bool contains(nb::handle container, nb::handle item);
inline bool contains(nb::handle container, const char* item) {
  return contains(container, nb::str(item));
}

// The host as an address writes it: an IPv6 literal between brackets ("::1"
// gives "[::1]"), any other host, or one already in brackets, unchanged.
nb::str url_host(nb::handle host);

// The UTF-8 bytes of a str, as str.encode("utf-8") gives them: a text that has
// none (a lone surrogate, which JSON can carry) raises that UnicodeEncodeError,
// where a plain cast would fail with a bare C++ error.
std::string utf8(nb::handle text);
// The contents of a bytes object; TypeError for anything else.
std::string bytes_of(nb::handle bytes);

// A parameter that also accepts None, as a Python parameter would:
// m.def("f", &f, kanpr::arg("path"), kanpr::arg("mode") = "r").
inline auto arg(const char* name) { return nb::arg(name).none(); }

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
