// Model provisioning: generation-17 model names, the model store and the
// verified download that fills it.
#include "provisioning.hpp"

namespace kanpr::p {
ModuleRef mod;
}  // namespace kanpr::p

NB_MODULE(kestrova_anpr_p, m) {
  kanpr::p::mod.bind(m);
  kanpr::p::register_store(m);
  kanpr::p::register_download(m);
  kanpr::p::register_getters(m);
}
