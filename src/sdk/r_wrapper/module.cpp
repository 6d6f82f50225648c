// Recogniser factory over model generations. Generation 17 is the only one left;
// the older ones are refused before anything is fetched or built.
#include <Python.h>
#include <nanobind/nanobind.h>

#include "kanpr/py.hpp"
#include "kanpr/pyfmt.hpp"

namespace nb = nanobind;

namespace kanpr::r_wrapper {

// The module's globals (the v17 factory is bound at load and looked up on each
// call so that it can be replaced).
ModuleRef mod;

namespace {

// Raised when the requested generation is one of the removed generations.
constexpr const char* kRemovedGenerationText =
    "The v14, v15 and v16 recogniser models were removed in kestrova-anpr 4.0. Use the v17 "
    "models instead (version='v17'), or keep a 3.x release of kestrova-anpr.";
// Filled with the version exactly as the caller passed it, not lowered.
constexpr const char* kInvalidVersionText = "Invalid version: {}. Use 'v17'";
constexpr const char* kVersionNotTextText = "version must be str or None, not {}";

// These are compared against the lowered version, so "V17" matches but " v17" does not, since the
// version is not stripped.
constexpr const char* kCurrentGenerations[] = {"v17", "17"};
constexpr const char* kRemovedGenerations[] = {"v14", "14", "v15", "15", "v16", "16"};

// The comparison is Python equality against each name converted to str.
bool is_one_of(nb::handle generation, const auto& names) {
  for (const char* name : names)
    if (generation.equal(nb::str(name))) return true;
  return false;
}

// None or "" means "v17", a value that is not text raises TypeError, and any other text is
// lowered. A current generation delegates to the v17 factory, a removed one raises the removal
// text, and anything else raises ValueError; for example "V16" counts as removed, while "v18"
// gives "Invalid version: v18. Use 'v17'".
nb::object kt_anpr_ocr(nb::handle model, nb::handle region, nb::handle version,
                       nb::handle backend) {
  nb::object generation;
  if (version.is_none()) {
    generation = nb::str("v17");
  } else if (!PyUnicode_Check(version.ptr())) {
    nb::object name = version.type().attr("__name__");
    kanpr::raise(PyExc_TypeError, kanpr::pyfmt::fill(kVersionNotTextText, name));
  } else {
    generation = nb::len(version) == 0 ? nb::str("v17") : version.attr("lower")();
  }
  if (is_one_of(generation, kCurrentGenerations)) {
    // The factory is looked up on this module at each call, so a replacement bound there is used.
    return mod.attr("kt_anpr_ocr_v17")(model, region, backend);
  }
  if (is_one_of(generation, kRemovedGenerations)) {
    kanpr::raise(PyExc_ValueError, kRemovedGenerationText);
  }
  kanpr::raise(PyExc_ValueError, kanpr::pyfmt::fill(kInvalidVersionText, version));
}

constexpr const char* kFactorySignature =
    "def kt_anpr_ocr(model: str, region: str, version: str | None = 'v17', "
    "backend: str | None = 'auto') -> kestrova_anpr.kestrova_anpr_r_v17.kt_anpr_ocr_v17_base";
constexpr const char* kFactoryDoc = R"(A plate-text recogniser of the given model generation.

  version: "v17" (or "17"; None or "" mean "v17"). The older generations
      "v14", "v15" and "v16" were removed.
  model, region, backend: as for ``kt_anpr_ocr_v17``, which builds it.

Raises ValueError for a removed or unknown generation, TypeError when
``version`` is not text, and whatever ``kt_anpr_ocr_v17`` raises.)";

}  // namespace
}  // namespace kanpr::r_wrapper

static constexpr const char* kModuleDoc = R"(The plate-text recogniser by model generation.

kt_anpr_ocr builds the recogniser of the generation asked for; "v17" is
the only one left and gives kt_anpr_ocr_v17's recogniser.)";

NB_MODULE(kestrova_anpr_r_wrapper, m) {
  m.doc() = kModuleDoc;
  using namespace kanpr::r_wrapper;
  // Binding comes first, so that mod refers to this module before any call.
  mod.bind(m);
  // Importing this module imports the v17 module as well, and keeps its factory as a module
  // attribute.
  m.attr("kt_anpr_ocr_v17") =
      kanpr::import("kestrova_anpr.kestrova_anpr_r_v17").attr("kt_anpr_ocr_v17");
  nb::list exported;
  exported.append("kt_anpr_ocr");
  // Only kt_anpr_ocr is exported by a star import.
  m.attr("__all__") = exported;
  m.def("kt_anpr_ocr", &kt_anpr_ocr, nb::sig(kFactorySignature), nb::arg("model").none(),
        nb::arg("region").none(), nb::arg("version").none() = "v17",
        nb::arg("backend").none() = "auto", kFactoryDoc);
}
