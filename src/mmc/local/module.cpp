// kestrova_anpr_mmc_local: the on-device make/model/colour back-end.
#include "kanpr/truth.hpp"
#include "local.hpp"

namespace kanpr::mmc_local {
ModuleRef mod;

nb::object join(nb::handle a, nb::handle b) { return G("os").attr("path").attr("join")(a, b); }

bool given(nb::handle value) {
  return !value.is_none() && kanpr::truthy(value);
}
}  // namespace kanpr::mmc_local

NB_MODULE(kestrova_anpr_mmc_local, m) {
  using namespace kanpr::mmc_local;
  mod.bind(m);
  // Imported at load; a missing library makes the whole module unavailable.
  m.attr("np") = kanpr::import("numpy");
  m.attr("Image") = kanpr::import("PIL.Image");
  m.attr("kt_lumen") = kanpr::import("kestrova_lumen").attr("kt_lumen");
  for (const char* name : {"os", "io", "json", "time", "base64", "shutil", "socket", "signal",
                           "hashlib", "tempfile", "platform", "subprocess", "tarfile", "zipfile",
                           "weakref", "atexit"}) {
    m.attr(name) = kanpr::import(name);
  }
  m.attr("http_client") = kanpr::import("http.client");
  m.attr("urllib_request") = kanpr::import("urllib.request");
  register_model_files(m);
  register_discovery(m);
  register_install(m);
  register_removal(m);
  register_backend(m);
}
