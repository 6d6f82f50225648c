// The make/model/colour back-end of the server: _init_mmc builds the one the
// configuration names (cloud client or local vision model), _release_mmc
// closes and forgets it. Failures to build are logged, never raised.
#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"
#include "processing.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kUserIdVariable = "ANPR_MMC_USER_ID";
constexpr const char* kSignatureVariable = "ANPR_MMC_SIGNATURE";
constexpr const char* kPackage = "kestrova_anpr";
constexpr const char* kCloudModule = "kestrova_anpr.kestrova_anpr_mmc";
constexpr const char* kUsagePath = "/v1/mmc/usage";
constexpr const char* kApiVersionMark = "/v1/";

constexpr const char* kDisabled = "MMC disabled by config";
constexpr const char* kLoadingLocal =
    "Loading local MMC model (Qwen3-VL)... this may take a moment";
constexpr const char* kLocalEnabled = "MMC local (on-device VLM) enrichment enabled";
constexpr const char* kCloudEnabled = "MMC cloud enrichment enabled";
constexpr const char* kLocalUnavailable = "local MMC module unavailable (run: kt-anpr mmc-setup)";
constexpr const char* kLocalFailed = "Local MMC init failed: {}";
constexpr const char* kCloudFailed = "MMC client init failed: {}";

// The local back-end's settings passed by keyword: the text ones become none
// when empty, the others keep their value when present.
constexpr const char* kLocalTextSettings[] = {"model_path", "mmproj_path", "server_url"};
constexpr const char* kLocalHubSetting = "hf_endpoint";

void release_mmc() {
  nb::object state = mod.attr("state");
  nb::object current = state.attr("mmc");
  if (!current.is_none() && nb::hasattr(current, "close")) {
    // Forget it first, so no new recognition picks up a back-end being closed.
    state.attr("mmc") = nb::none();
    try {
      current.attr("close")();
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e)) throw;
    }
  }
  state.attr("mmc") = nb::none();
}

// Runs one guarded set-up; on an ordinary error the back-end stays none and
// the failure is logged at `level`.
template <class F>
void guarded_setup(const char* failure, const char* level, F&& setup) {
  try {
    setup();
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    mod.attr("state").attr("mmc") = nb::none();
    log(pyfmt::fill(failure, nb::str(e.value())), level);
  }
}

nb::object or_none(nb::handle value) { return truthy(value) ? nb::borrow(value) : nb::none(); }

void setup_local(nb::handle section) {
  nb::object cls = import_name(kPackage, "kt_anpr_mmc_local");
  if (cls.is_none()) raise(PyExc_RuntimeError, kLocalUnavailable);
  nb::object local = section.attr("get")("local");
  if (!truthy(local)) local = nb::dict();
  log(nb::str(kLoadingLocal), "info");
  auto get = [&](const char* key) { return local.attr("get")(key); };
  auto get_or = [&](const char* key, nb::handle fallback) {
    return local.attr("get")(key, fallback);
  };
  nb::dict kwargs;
  for (const char* key : kLocalTextSettings) kwargs[key] = or_none(get(key));
  kwargs["n_gpu_layers"] = get_or("n_gpu_layers", nb::int_(99));
  kwargs["ctx"] = get_or("ctx", nb::int_(4096));
  kwargs["mmc_expand"] = get_or("mmc_expand", nb::float_(12.0));
  kwargs["target_long"] = get_or("target_long", nb::int_(1280));
  kwargs[kLocalHubSetting] = or_none(get(kLocalHubSetting));
  kwargs["allow_download"] = get_or("allow_download", nb::bool_(true));
  mod.attr("state").attr("mmc") = cls(**kwargs);
  log(nb::str(kLocalEnabled), "success");
}

void setup_cloud(nb::handle section, nb::handle creds) {
  nb::object cls = import_name(kCloudModule, "kt_anpr_mmc");
  nb::object client = cls(creds["username"], creds["signature"],
                          nb::arg("mmc_secret") = section.attr("get")("api_secret", ""));
  nb::object url = nb::getattr(client, "_url", nb::none());
  nb::object state = mod.attr("state");
  if (truthy(url)) {
    nb::object base = url.attr("split")(kApiVersionMark, 1)[0];
    state.attr("mmc_usage_url") = base + nb::str(kUsagePath);
  }
  state.attr("mmc") = client;
  log(nb::str(kCloudEnabled), "success");
}

void init_mmc(nb::handle config, nb::handle creds) {
  mod.attr("_release_mmc")();
  // A new back-end starts with a fresh quota.
  mod.attr("state").attr("mmc_quota_exhausted") = false;
  nb::object section = config.attr("get")("mmc", nb::dict());
  if (!truthy(section.attr("get")("enabled", true))) {
    log(nb::str(kDisabled), "info");
    return;
  }
  nb::object backend = section.attr("get")("backend", "cloud");
  if (!truthy(backend)) backend = nb::str("cloud");
  backend = backend.attr("lower")();
  mod.attr("state").attr("mmc_backend") = backend;
  if (backend.equal(nb::str("local")))
    guarded_setup(kLocalFailed, "error", [&] { setup_local(section); });
  else
    guarded_setup(kCloudFailed, "warning", [&] { setup_cloud(section, creds); });
}

}  // namespace

nb::dict mmc_credentials() {
  nb::dict creds;
  creds["username"] = env(kUserIdVariable).value_or("");
  creds["signature"] = env(kSignatureVariable).value_or("");
  return creds;
}

void register_mmc(nb::module_& m) {
  m.def("_release_mmc", &release_mmc);
  m.def("_init_mmc", &init_mmc, nb::arg("config").none(), nb::arg("creds").none());
}

}  // namespace kanpr::server_app
