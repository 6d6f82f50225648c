// Model provisioning: generation-17 model names, the model store and the
// verified download that fills it.
#include "provisioning.hpp"

NB_MODULE(kestrova_anpr_p, m) {
  prov::register_store(m);
  prov::register_download(m);
  prov::register_getters(m);
}
