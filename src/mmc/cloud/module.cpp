// kestrova_anpr_mmc: the cloud make/model/colour client.
#include "cloud.hpp"

namespace kanpr::mmc {
// Bound to the extension module in the init function before anything else runs. register_tokens
// and every client method reach imports and helpers through it by attribute name, so it must be
// bound before any of them is called.
ModuleRef mod;

namespace {
constexpr const char* kClientDoc = R"(The cloud make/model/colour back-end.

  kt_anpr_mmc(user_name, signature, mmc_secret="")

Sends a frame and its plates to the make/model/colour service and gives back
each plate's vehicle attributes. Pass it as the last argument of a pipeline
entry point, for example ``kestrova_anpr_from_image_file(detector, recogniser,
path, client)``: each plate then gets "mmc_make", "mmc_model", "mmc_color" and
the other "mmc_*" keys, and a failure of the service ends up in the result's
"mmc_error" instead of being raised. ``status()`` reports the daily usage.

Raises ValueError "Invalid credentials" when user_name or signature is empty,
and RuntimeError "MMC endpoint unavailable" when the service address cannot be
read.)";
}  // namespace
}  // namespace kanpr::mmc

static constexpr const char* kModuleDoc = R"(Vehicle make, model and colour from the cloud service.

kt_anpr_mmc is the client: pass it as the last argument of a pipeline entry
point and each plate gets its vehicle's attributes ("mmc_make",
"mmc_model", "mmc_color", ...).)";

// The order of steps matters: mod is bound and the imports are stored first, because the
// registrations and all later calls find numpy, PIL.Image, io, json, time, hashlib and the urllib
// parts through mod by these attribute names.
NB_MODULE(kestrova_anpr_mmc, m) {
  m.doc() = kModuleDoc;
  using namespace kanpr::mmc;
  mod.bind(m);
  m.attr("np") = kanpr::import("numpy");
  m.attr("Image") = kanpr::import("PIL.Image");
  m.attr("kt_lumen") = kanpr::import("kestrova_lumen").attr("kt_lumen");
  for (const char* name : {"io", "json", "time", "hashlib"}) m.attr(name) = kanpr::import(name);
  // urllib's submodules are stored under flattened names such as urllib_request, so one attribute
  // lookup on mod reaches each of them.
  m.attr("urllib_request") = kanpr::import("urllib.request");
  m.attr("urllib_error") = kanpr::import("urllib.error");
  m.attr("urllib_parse") = kanpr::import("urllib.parse");
  register_tokens(m);
  // The class object is created here and then handed on. register_client also gets the module,
  // while the request and fitting steps add methods to the class alone.
  ClientClass cls(m, "kt_anpr_mmc", kClientDoc);
  register_client(m, cls);
  register_request(cls);
  register_fitting(cls);
}
