// Pieces shared by the detector and recogniser engines: verbosity, progress
// lines, image tensors and the one-input/one-output inference run.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>

#include "kanpr/py.hpp"

namespace kanpr::engine {
namespace nb = nanobind;

// KESTROVA_VERBOSE read as a whole decimal number (sign and surrounding white
// space allowed); any other text reads as 0. A number outside the 32-bit
// signed range raises OverflowError.
std::int32_t verbose_level();

// A Python integer (anything with __index__) as a 32-bit signed integer:
// TypeError for other objects, OverflowError outside the range.
std::int32_t to_int32(nb::handle value);

// A Python integer as a 64-bit one, or nullopt when it lies outside that
// range (so it is beyond any position); TypeError for other objects.
std::optional<std::int64_t> to_position(nb::handle value);

// Writes "\x1b[<colour>m<tag><message>\x1b[0m" and a line break to sys.stdout.
void progress_line(const char* colour, const char* tag, const std::string& message);

// Fused preparation of one picture into `dst` (3 x h x w float32): stretched
// with Pillow's BILINEAR resize, channels reversed, divided by 255, with the
// GIL released. Only for an 8-bit height x width x 3 numpy array; answers
// false (and writes nothing) for anything else.
bool prepare_fast(const ModuleRef& mod, nb::handle picture, int h, int w, float* dst);

// The same steps through the module's own Image and np, for the inputs the
// fused kernel does not take: they fail, or pass, exactly as those libraries
// decide. Answers the channel x row x column float32 array.
nb::object prepare_reference(const ModuleRef& mod, nb::handle picture, int h, int w);

// New C-contiguous float32 numpy array of the given shape (from the module's np).
nb::object empty_f32(const ModuleRef& mod, nb::handle shape);

// Runs `session` once on `tensor` under its first input's name, asking for its
// first output only; returns that output. Names are read afresh every call.
nb::object run_first_output(nb::handle session, nb::handle tensor);

// A new onnxruntime.InferenceSession of the model with these providers, sized
// for the CPUs this process may use and the recognitions it runs at a time
// (kanpr::cpus): a process that has the whole machine to itself and runs one
// recognition at a time gets the runtime's default options, passing no
// session options at all.
nb::object make_session(nb::handle ort, nb::handle model_data, nb::handle providers);

// ONNX Runtime's log set to errors and worse (tolerating a runtime without
// that setting) and its telemetry switched off (ignoring any failure).
void quiet_onnxruntime(nb::handle ort);

// The names an engine module binds at load, in order: `np`, `Image`, its model
// getter from the provisioning module, the given names of the package's
// utilities, and `ort` (quietened as above).
void bind_engine_imports(nb::module_& m, const char* getter,
                         std::initializer_list<const char*> utils_names);

// Seconds since `start`, with two decimals.
std::string seconds_since(std::chrono::steady_clock::time_point start);

// The whole file at `path`, read with the GIL released; std::runtime_error
// when it cannot be read.
nb::bytes read_file(const std::string& path);

// Runs a model load: a ValueError leaves it as a RuntimeError with the same
// text, any other failure as a RuntimeError with `fixed_text`; the cause is
// never attached. Interruptions (BaseException) pass unchanged.
template <class Steps>
void map_load_failures(const char* fixed_text, Steps&& steps) {
  try {
    steps();
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_ValueError)) {
      raise(PyExc_RuntimeError, nb::cast<std::string>(nb::str(e.value())));
    }
    if (!is_ordinary_error(e)) throw;
    raise(PyExc_RuntimeError, fixed_text);
  } catch (std::exception&) {
    raise(PyExc_RuntimeError, fixed_text);
  }
}

}  // namespace kanpr::engine
