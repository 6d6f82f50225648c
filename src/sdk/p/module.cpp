// Model provisioning: generation-17 model names, the model store and the
// verified download that fills it.
#include "provisioning.hpp"

namespace kanpr::p {
ModuleRef mod;
}  // namespace kanpr::p

static constexpr const char* kModuleDoc =
    R"(Model provisioning: the local model store and its verified downloads.

download_anpr_detector_v17_model and download_anpr_ocr_v17_model give the
local path of a generation-17 model file, fetching it over HTTPS into the
model store ($KESTROVA_ANPR_HOME, by default ~/.kestrova/anpr) and checking
its size and SHA-256 first when it is missing. The getters of the older
generations (v14, v15, v16) remain only to say that those were removed.)";

NB_MODULE(kestrova_anpr_p, m) {
  m.doc() = kModuleDoc;
  kanpr::p::mod.bind(m);
  kanpr::p::register_store(m);
  kanpr::p::register_download(m);
  kanpr::p::register_getters(m);
}
