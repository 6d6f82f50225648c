// Model provisioning: generation-17 model names, verified download, model store.
#include <nanobind/nanobind.h>

#include "kanpr/py.hpp"

namespace nb = nanobind;

namespace {
constexpr const char* kLegacyRemovedText =
    "Removed in kestrova-anpr 4.0: v14, v15 and v16 models are no longer available. "
    "Use the v17 models (kt_anpr_detector_v17, kt_anpr_ocr_v17) or install a 3.x release "
    "of kestrova-anpr for the older generations.";

nb::object legacy(nb::args, nb::kwargs) {
  kanpr::raise(kanpr::builtin_exc("ValueError"), kLegacyRemovedText);
}
}  // namespace

NB_MODULE(kestrova_anpr_p, m) {
  m.attr("_LEGACY_REMOVED_TEXT") = kLegacyRemovedText;
  for (const char* name :
       {"download_anpr_detector_model", "download_anpr_ocr_model",
        "download_anpr_detector_v14_model", "download_anpr_ocr_v14_model",
        "download_anpr_ocr_v15_model", "download_anpr_detector_v16_model",
        "download_anpr_ocr_v16_model"}) {
    m.def(name, &legacy);
  }
}
