// Make/model/colour merge: describe the plates to the back-end, copy its
// per-plate attributes and usage figures into the result. Never raises: a
// failure becomes "mmc_error" on the result.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"
#include "pipeline.hpp"

namespace kanpr::sdk {
namespace {

constexpr const char* kUsageKeys[] = {"mmc_model_sec", "mmc_request_sec", "mmc_daily_limit",
                                      "mmc_calls_today", "mmc_request_id"};
// The recognition's own keys; an answer may not overwrite them (an empty "ocr"
// is replaced only through "mmc_plate").
constexpr const char* kProtectedKeys[] = {"ocr", "ocr_conf", "ltrb", "ltrb_conf"};
constexpr const char* kEntryNotMappingText = "answer entry {} is not a mapping";
constexpr const char* kPlateConfNotNumberText = "mmc_plate_conf must be a number, not {}";
constexpr const char* kRuntimeErrorName = "RuntimeError";

[[noreturn]] void fail_type(const nb::str& text) { raise(PyExc_TypeError, text.c_str()); }

bool is_protected(nb::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  for (const char* name : kProtectedKeys) {
    if (PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0) return true;
  }
  return false;
}

double as_double(nb::handle value) {
  const double x = PyFloat_AsDouble(value.ptr());
  if (x == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return x;
}

// Value / dimension rounded to 4 places as Python's round() does it.
nb::float_ fraction(nb::handle value, nb::handle extent) {
  nb::object q = nb::steal(PyNumber_TrueDivide(value.ptr(), extent.ptr()));
  if (!q.is_valid()) throw nb::python_error();
  return nb::float_(pyfmt::round(as_double(q), 4));
}

nb::list plate_inputs(nb::handle results, nb::handle height, nb::handle width) {
  nb::list out;
  for (nb::handle record : results) {
    nb::object ltrb = record[nb::str("ltrb")];
    nb::list box;
    box.append(fraction(ltrb[0], width));
    box.append(fraction(ltrb[1], height));
    box.append(fraction(ltrb[2], width));
    box.append(fraction(ltrb[3], height));
    nb::dict input;
    input["ocr"] = record.attr("get")("ocr", "");
    input["ltrb"] = box;
    out.append(input);
  }
  return out;
}

// "mmc_plate_conf" (a fraction) as a percentage rounded to one place; an
// integer stays an integer.
nb::object plate_conf_percent(nb::handle conf) {
  nb::object np = mod.attr("np");
  if (PyLong_Check(conf.ptr()) || nb::isinstance(conf, np.attr("integer"))) {
    nb::object n = nb::steal(PyNumber_Index(conf.ptr()));
    if (!n.is_valid()) throw nb::python_error();
    nb::object hundred = nb::int_(100);
    nb::object product = nb::steal(PyNumber_Multiply(n.ptr(), hundred.ptr()));
    if (!product.is_valid()) throw nb::python_error();
    return product;
  }
  if (PyFloat_Check(conf.ptr()) || nb::isinstance(conf, np.attr("floating"))) {
    return nb::float_(pyfmt::round(as_double(conf) * 100.0, 1));
  }
  fail_type(pyfmt::fill(kPlateConfNotNumberText, Py_TYPE(conf.ptr())->tp_name));
}

// Reads one answer entry completely before anything is written, so a bad
// entry leaves its plate as it was.
struct PlateUpdate {
  std::vector<std::pair<nb::object, nb::object>> items;
  nb::object ocr, ocr_conf;  // set when the back-end's reading replaces an empty "ocr"
};

PlateUpdate read_entry(nb::handle entry, std::size_t index, nb::handle record) {
  if (!nb::hasattr(entry, "keys")) fail_type(pyfmt::fill(kEntryNotMappingText, index));
  PlateUpdate update;
  nb::object plate_text, plate_conf;
  for (nb::handle key : entry.attr("keys")()) {
    nb::object value = entry[key];
    if (key.equal(nb::str("mmc_plate"))) plate_text = value;
    if (key.equal(nb::str("mmc_plate_conf"))) plate_conf = value;
    if (!is_protected(key)) update.items.emplace_back(nb::borrow(key), value);
  }
  nb::object current = record.attr("get")("ocr");
  if (!truthy(current) && plate_text.is_valid() && truthy(plate_text)) {
    update.ocr = plate_text;
    update.ocr_conf = plate_conf.is_valid() ? plate_conf_percent(plate_conf) : nb::int_(0);
  }
  return update;
}

void apply(const PlateUpdate& update, nb::handle record) {
  for (const auto& [key, value] : update.items) record[key] = value;
  if (update.ocr.is_valid()) {
    record[nb::str("ocr")] = update.ocr;
    record[nb::str("ocr_conf")] = update.ocr_conf;
  }
}

void merge(nb::handle client, nb::handle img, nb::handle results, nb::handle output) {
  nb::object shape = img.attr("shape");
  nb::list inputs = plate_inputs(results, shape[0], shape[1]);
  nb::object answer = client.attr("enrich")(img, inputs);

  nb::object entries = answer.attr("get")("results", nb::list());
  const std::size_t n_entries = nb::len(entries);
  std::size_t i = 0;
  for (nb::handle record : results) {
    if (i >= n_entries) break;
    apply(read_entry(entries[i], i, record), record);
    ++i;
  }
  for (nb::handle key : mod.attr("MMC_USAGE_KEYS")) {
    if (contains(answer, key)) output[key] = answer[key];
  }
}

// The text of a failure: a runtime error's bare message, else "Name: message".
nb::object error_text(nb::handle exc) {
  nb::object name = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))).attr("__name__");
  nb::object message = nb::steal(PyObject_Str(exc.ptr()));
  if (!message.is_valid()) throw nb::python_error();
  if (name.equal(nb::str(kRuntimeErrorName))) return message;
  return pyfmt::fill("{}: {}", name, message);
}

bool is_interruption(const nb::python_error& e) {
  return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit);
}

void enrich_mmc(nb::handle client, nb::handle img, nb::handle results, nb::handle output) {
  nb::object text;
  try {
    merge(client, img, results, output);
    return;
  } catch (nb::python_error& e) {
    // A user's break or an exit request still ends the process.
    if (is_interruption(e)) throw;
    try {
      text = error_text(e.value());
    } catch (nb::python_error& inner) {
      if (is_interruption(inner)) throw;
      text = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr()))).attr("__name__");
    }
  } catch (const std::exception& e) {
    text = nb::str(e.what());
  }
  output[nb::str("mmc_error")] = text;
}

}  // namespace

void register_merge(nb::module_& m) {
  using namespace nb::literals;
  nb::list usage_keys;
  for (const char* key : kUsageKeys) usage_keys.append(key);
  m.attr("MMC_USAGE_KEYS") = usage_keys;
  m.def("_enrich_mmc", &enrich_mmc, "mmc_client"_a.none(), "img"_a.none(), "results"_a.none(),
        "output"_a.none());
}

}  // namespace kanpr::sdk
