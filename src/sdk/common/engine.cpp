/*
 * Implements the helpers that the detector and recogniser engines share. They read the verbosity
 * setting and Python integers, print coloured progress lines, and build and run ONNX Runtime
 * sessions. They also turn a picture into a 3 x h x w float32 tensor in one of two ways: the fused
 * C++ kernel, or Pillow and NumPy through the module's Image and np. bind_engine_imports sets
 * those module names and quietens onnxruntime. Pixel preparation and file reading run with the GIL
 * released.
 */
#include "kanpr/engine.hpp"

#include <cctype>
#include <climits>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "kanpr/cpus.hpp"
#include "kanpr/picture.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/resize.hpp"

namespace kanpr::engine {
namespace {
constexpr const char* kOverflowText = "Python int too large to convert to C int";
constexpr const char* kNamesNotText = "model input and output names must be str";
constexpr const char* kRunAnswerText = "inference run must answer a list of arrays";
constexpr const char* kAllowSpinning = "session.intra_op.allow_spinning";
}  // namespace

// An optional sign is followed by digits only. Examples: " -12 " reads as -12, "12a" as 0,
// "-2147483648" as INT_MIN, and "2147483648" raises OverflowError. Once the value passes INT_MAX +
// 1, accumulation stops so long long cannot overflow, but every remaining character is still
// checked as a digit.
std::int32_t verbose_level() {
  const std::string text = pyfmt::strip(env("KESTROVA_VERBOSE").value_or("0"));
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Text that is empty, or only a sign, reads as 0.
  if (i == text.size()) return 0;
  long long value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
    if (!overflow) {
      value = value * 10 + (text[i] - '0');
      // The limit INT_MAX + 1 lets -2147483648 through; the positive side is checked separately
      // below.
      if (value > static_cast<long long>(INT_MAX) + 1) overflow = true;
    }
  }
  if (overflow || (!negative && value > INT_MAX)) {
    raise(PyExc_OverflowError, kOverflowText);
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

namespace {
// value.__index__() as a C long long; `overflow` set when it does not fit.
long long index_value(nb::handle value, int& overflow) {
  // PyNumber_Index raises TypeError for objects without __index__. A null result becomes that
  // pending Python error.
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // -1 is also a legal value, so only a pending error marks failure. On overflow, -1 comes back
  // with overflow set and no error pending.
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return v;
}
}  // namespace

std::int32_t to_int32(nb::handle value) {
  int overflow = 0;
  const long long v = index_value(value, overflow);
  if (overflow != 0 || v < INT_MIN || v > INT_MAX) {
    raise(PyExc_OverflowError, kOverflowText);
  }
  return static_cast<std::int32_t>(v);
}

std::optional<std::int64_t> to_position(nb::handle value) {
  int overflow = 0;
  const long long v = index_value(value, overflow);
  // A value outside int64 answers nullopt instead of raising.
  if (overflow != 0) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

void progress_line(const char* colour, const char* tag, const std::string& message) {
  // colour is an SGR code placed between ESC[ and m. The trailing reset keeps later output
  // uncoloured.
  const std::string line = std::string("\x1b[") + colour + "m" + tag + message + "\x1b[0m";
  import("builtins").attr("print")(nb::str(line.data(), line.size()));
}

nb::object empty_f32(const ModuleRef& mod, nb::handle shape) {
  return mod.attr("np").attr("empty")(shape, "float32");
}

bool prepare_fast(const ModuleRef& mod, nb::handle obj, int h, int w, float* dst) {
  const std::optional<picture::Image8> pic = picture::borrow_image8(mod.attr("np"), obj);
  // Anything the kernel cannot take is refused before dst is touched: wrong channel count, empty
  // picture, non-positive target size or a side at INT_MAX or more.
  if (!pic || pic->channels() != 3 || pic->height() <= 0 || pic->width() <= 0 || h <= 0 || w <= 0 ||
      pic->height() >= INT_MAX || pic->width() >= INT_MAX) {
    return false;
  }
  const image::U8View view = pic->whole();
  // The GIL is released only after the view is taken. pic keeps the borrowed array referenced
  // while the kernel runs.
  nb::gil_scoped_release unlocked;
  image::prepare_planar_reversed(view, h, w, dst);
  return true;
}

nb::object prepare_reference(const ModuleRef& mod, nb::handle picture, int h, int w) {
  nb::object np = mod.attr("np");
  nb::object Image = mod.attr("Image");
  nb::object pic = Image.attr("fromarray")(picture);
  // Pillow's resize takes (width, height), the reverse of the h, w order used here.
  pic = pic.attr("resize")(nb::make_tuple(w, h), Image.attr("BILINEAR"));
  nb::object arr = np.attr("asarray")(pic);
  nb::slice all{nb::none(), nb::none(), nb::none()};
  // [:, :, ::-1] reverses the channel axis, turning RGB into BGR. ascontiguousarray then copies
  // that reversed view into fresh memory.
  nb::object rev = arr[nb::make_tuple(all, all, nb::slice(nb::none(), nb::none(), nb::int_(-1)))];
  rev = np.attr("ascontiguousarray")(rev);
  // Dividing by 255 maps samples into [0, 1]. transpose(2, 0, 1) then turns an h x w x 3 array
  // into a 3 x h x w view.
  nb::object scaled = rev.attr("astype")(np.attr("float32")) / nb::float_(255.0);
  return scaled.attr("transpose")(2, 0, 1);
}

nb::object make_session(nb::handle ort, nb::handle model_data, nb::handle providers) {
  const auto threads =
      cpus::session_threads(cpus::usable(), cpus::machine(), cpus::concurrent_runs());
  // With no thread count chosen, the session gets the runtime's defaults.
  if (!threads) return ort.attr("InferenceSession")(model_data, nb::arg("providers") = providers);
  // An explicit thread count also keeps the runtime from pinning its pool
  // threads to cores of its choosing, which may lie outside the process's mask.
  nb::object options = ort.attr("SessionOptions")();
  options.attr("intra_op_num_threads") = *threads;
  // With spinning off, idle pool threads wait instead of busy-looping on cores.
  options.attr("add_session_config_entry")(kAllowSpinning, "0");
  return ort.attr("InferenceSession")(model_data, nb::arg("sess_options") = options,
                                      nb::arg("providers") = providers);
}

void quiet_onnxruntime(nb::handle ort) {
  try {
    // Severity 3 keeps errors and worse. A runtime without the setter raises AttributeError, which
    // is tolerated.
    ort.attr("set_default_logger_severity")(3);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  try {
    ort.attr("disable_telemetry_events")();
  } catch (nb::python_error&) {
  }
}

void bind_engine_imports(nb::module_& m, const char* getter,
                         std::initializer_list<const char*> utils_names) {
  m.attr("np") = import("numpy");
  m.attr("Image") = import("PIL.Image");
  // The getter's name is both the attribute read from the provisioning module and the name bound
  // on m.
  m.attr(getter) = import("kestrova_anpr.kestrova_anpr_p").attr(getter);
  nb::object utils = import("kestrova_anpr.utils");
  for (const char* name : utils_names) m.attr(name) = utils.attr(name);
  nb::object ort = import("onnxruntime");
  m.attr("ort") = ort;
  quiet_onnxruntime(ort);
}

std::string seconds_since(std::chrono::steady_clock::time_point start) {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // For example, 1.234 seconds gives "1.23".
  return pyfmt::format(s, ".2f");
}

nb::bytes read_file(const std::string& path) {
  std::string data;
  {
    // The GIL is reacquired when the block ends, including when one of the throws below leaves it.
    nb::gil_scoped_release unlocked;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path);
  }
  return nb::bytes(data.data(), data.size());
}

// Only the first input and first output are used. Their names must be str, and run must answer a
// non-empty list.
nb::object run_first_output(nb::handle session, nb::handle tensor) {
  nb::object in_name = session.attr("get_inputs")()[0].attr("name");
  nb::object out_name = session.attr("get_outputs")()[0].attr("name");
  if (!nb::isinstance<nb::str>(in_name) || !nb::isinstance<nb::str>(out_name)) {
    raise(PyExc_TypeError, kNamesNotText);
  }
  nb::dict feed;
  feed[in_name] = tensor;
  nb::list wanted;
  wanted.append(out_name);
  nb::object outputs = session.attr("run")(wanted, feed);
  if (!nb::isinstance<nb::list>(outputs) || nb::len(outputs) == 0) {
    raise(PyExc_TypeError, kRunAnswerText);
  }
  return outputs[0];
}

}  // namespace kanpr::engine
