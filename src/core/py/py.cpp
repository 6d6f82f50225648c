/*
 * Thin helpers over nanobind and the Python C API. They import modules and names, raise exceptions
 * with their context suppressed, and read str, bytes and environment values into C++ strings. Each
 * C API failure becomes nb::python_error carrying the pending Python exception.
 */
#include "kanpr/py.hpp"

namespace kanpr {

nb::object import(const char* name) { return nb::module_::import_(name); }

namespace {
constexpr const char* kCannotImport = "cannot import name '{}' from '{}'";
}  // namespace

nb::object import_name(const char* module, const char* name) {
  nb::object m = import(module);
  // An invalid handle as the default marks a missing attribute, since None could be a real value.
  nb::object value = nb::getattr(m, name, nb::handle());
  if (value.is_valid()) return value;
  // `from package import submodule` imports the submodule; only its own
  // absence reads "cannot import name", a module missing inside it shows.
  std::string submodule = std::string(module) + "." + name;
  try {
    return import(submodule.c_str());
  } catch (nb::python_error& e) {
    // A ModuleNotFoundError for any module other than exactly module.name is rethrown, so a
    // failure deeper inside the submodule stays visible.
    if (!e.matches(PyExc_ModuleNotFoundError) ||
        !nb::str(submodule.c_str()).equal(e.value().attr("name")))
      throw;
  }
  raise(PyExc_ImportError, nb::str(kCannotImport).attr("format")(name, module));
}

nb::python_error error_of(nb::handle exc) {
  // The instance becomes the pending error under its own type; the nb::python_error constructed
  // next takes it over.
  PyErr_SetObject((PyObject*)Py_TYPE(exc.ptr()), exc.ptr());
  return nb::python_error();
}

void raise_instance(nb::handle exc) { throw error_of(exc); }

void raise(nb::handle exc_type, nb::handle msg) {
  nb::object exc = exc_type(msg);
  // `from None`
  nb::setattr(exc, "__cause__", nb::none());
  nb::setattr(exc, "__suppress_context__", nb::bool_(true));
  raise_instance(exc);
}

void raise(nb::handle exc_type, const std::string& msg) {
  raise(exc_type, nb::str(msg.data(), msg.size()));
}

bool contains(nb::handle container, nb::handle item) {
  const int found = PySequence_Contains(container.ptr(), item.ptr());
  if (found < 0) throw nb::python_error();
  return found == 1;
}

nb::str url_host(nb::handle host) {
  nb::str text(host);
  // Text holding ':' is taken to be an IPv6 literal and bracketed, for example '::1' becomes
  // '[::1]'. Text already starting with '[' is left alone.
  if (!contains(text, ":") || nb::cast<bool>(text.attr("startswith")("["))) return text;
  return nb::str(nb::str("[") + text + nb::str("]"));
}

std::string utf8(nb::handle text) {
  Py_ssize_t size = 0;
  // This returns null, with an error set, for a non-str or for text that UTF-8 cannot encode, such
  // as lone surrogates.
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw nb::python_error();
  return std::string(data, size_t(size));
}

std::string bytes_of(nb::handle bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw nb::python_error();
  return std::string(data, size_t(size));
}

std::optional<std::string> env(const char* name) {
  nb::object value = import("os").attr("environ").attr("get")(name);
  if (value.is_none()) return std::nullopt;
  // None marks an unset variable, which differs from one set to empty text.
  return nb::cast<std::string>(value);
}

}  // namespace kanpr
