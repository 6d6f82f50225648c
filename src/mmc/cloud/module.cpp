// kestrova_anpr_mmc: the cloud make/model/colour client.
#include "cloud.hpp"

namespace kanpr::mmc {
ModuleRef mod;
}  // namespace kanpr::mmc

NB_MODULE(kestrova_anpr_mmc, m) {
  using namespace kanpr::mmc;
  mod.bind(m);
  m.attr("np") = kanpr::import("numpy");
  m.attr("Image") = kanpr::import("PIL.Image");
  m.attr("kt_lumen") = kanpr::import("kestrova_lumen").attr("kt_lumen");
  for (const char* name : {"io", "json", "time", "hashlib"}) m.attr(name) = kanpr::import(name);
  m.attr("urllib_request") = kanpr::import("urllib.request");
  m.attr("urllib_error") = kanpr::import("urllib.error");
  m.attr("urllib_parse") = kanpr::import("urllib.parse");
  register_tokens(m);
  ClientClass cls(m, "kt_anpr_mmc");
  register_client(m, cls);
  register_request(cls);
  register_fitting(cls);
}
