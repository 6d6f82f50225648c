// Plate-text recogniser of model generation 17 and its region table.
#include <nanobind/nanobind.h>

#include "kanpr/engine.hpp"
#include "recogniser.hpp"
#include "region_table.hpp"

namespace kanpr::r_v17 {
// Bound before anything is registered, because the prediction code reads this module's attributes,
// such as np and kt_anpr_ocr_v17_base, through this reference on every call.
ModuleRef mod;
}  // namespace kanpr::r_v17

static constexpr const char* kModuleDoc = R"(The plate-text recogniser of model generation 17.

kt_anpr_ocr_v17 builds a recogniser for a region (its characters restrict
what is read); its ``predict(picture)`` gives the text and the confidence of
a plate picture or of a list of them. kt_anpr_ocr_v17_base is its class;
REGION_MAPPING is the recogniser's table of regions.)";

NB_MODULE(kestrova_anpr_r_v17, m) {
  m.doc() = kModuleDoc;
  using namespace kanpr::r_v17;
  mod.bind(m);
  kanpr::engine::bind_engine_imports(
      m, "download_anpr_ocr_v17_model",
      {"prepare_gpu_runtime", "session_backend", "normalize_backend", "backend_unavailable"});
  register_region_table(m);
  register_national_mappings(m);
  // The class object is returned so that predict and its helper methods are added to the same
  // class the recogniser was registered as.
  nb::class_<RecogniserBase> cls = register_recogniser(m);
  register_prediction(cls);
  // Only the factory is listed, so a star import brings in only kt_anpr_ocr_v17; the base class
  // and the other attributes stay reachable by name.
  nb::list all;
  all.append("kt_anpr_ocr_v17");
  m.attr("__all__") = all;
}
