// The configuration tree: built-in defaults, deep merge and ANPR_ overrides.
#include <array>

#include "config.hpp"
#include "kanpr/model_names.hpp"

namespace kanpr::server_config {
namespace {

// The Path is converted to str so that the tree holds plain strings, which safe_load can read back
// after a save.
nb::str text(nb::handle path) { return nb::str(path); }

// A fresh tree at every call; insertion order is the order a saved file lists.
nb::dict get_default_config() {
  nb::object config_dir = mod.attr("get_config_dir")();
  nb::object database = text(config_dir.attr("joinpath")("server_history.db"));
  // get_config_dir is looked up on the module for each path, so a replaced function moves both the
  // database and the log file.
  nb::object log_file = text(mod.attr("get_config_dir")().attr("joinpath")("logs", "server.log"));

  nb::dict server;
  server["host"] = "127.0.0.1";
  server["port"] = 8000;
  server["cors_origins"] = nb::list();
  server["threads"] = 4;

  nb::dict models;
  models["detector_version"] = models::kVersion;
  models["detector_model"] = models::kDefaultDetectorModel;
  models["ocr_version"] = models::kVersion;
  models["ocr_model"] = models::kDefaultOcrModel;
  models["region"] = models::kUniversalRegion;
  models["backend"] = models::kDefaultBackend;
  // Written as a float so that the default has the same type that ANPR_CONFIDENCE produces through
  // float().
  models["confidence"] = 0.25;

  nb::dict storage;
  storage["save_images"] = true;
  storage["max_history"] = 1000;
  storage["max_logs"] = 500;
  storage["database"] = database;

  nb::dict health;
  health["enabled"] = true;
  health["interval"] = 30;
  health["max_failures"] = 3;

  nb::dict local;
  local["model_path"] = "";
  local["mmproj_path"] = "";
  local["server_url"] = "";
  local["n_gpu_layers"] = 99;
  local["ctx"] = 4096;
  local["mmc_expand"] = 12.0;
  local["target_long"] = 1280;
  local["hf_endpoint"] = "";
  local["allow_download"] = true;

  nb::dict mmc;
  mmc["enabled"] = true;
  mmc["backend"] = "cloud";
  mmc["api_secret"] = "";
  mmc["local"] = local;

  nb::dict logging;
  logging["level"] = "info";
  logging["file"] = log_file;

  // Every call builds new dicts and lists, so a caller that mutates the returned tree never
  // changes a later default.
  nb::dict config;
  config["server"] = server;
  config["models"] = models;
  config["storage"] = storage;
  config["health"] = health;
  config["mmc"] = mmc;
  config["logging"] = logging;
  return config;
}

// Maps merge into maps; anything else replaces the value whole. Nothing is
// copied: the tree keeps the very objects of `override`.
void deep_merge(nb::handle base, nb::handle override) {
  nb::object items = override.attr("items")();
  for (nb::handle item : items) {
    nb::object key = item[0];
    nb::object value = item[1];
    if (kanpr::contains(base, key) && PyDict_Check(value.ptr())) {
      nb::object current = base[key];
      if (PyDict_Check(current.ptr())) {
        deep_merge(current, value);
        continue;
      }
    }
    // The override's own object is stored, so later changes to the loaded data show up in the
    // tree, and vice versa.
    base[key] = value;
  }
}

enum class Conversion { kNone, kInteger, kReal, kBoolean };

// One environment variable, the tree section and key it sets, and how its text is converted.
struct Override {
  const char* variable;
  const char* section;
  const char* key;
  Conversion conversion;
};

// The array size is fixed at 13, so adding or removing a row also means changing this count.
constexpr std::array<Override, 13> kOverrides{{
    {"ANPR_HOST", "server", "host", Conversion::kNone},
    {"ANPR_PORT", "server", "port", Conversion::kInteger},
    {"ANPR_THREADS", "server", "threads", Conversion::kInteger},
    {"ANPR_DETECTOR_VERSION", "models", "detector_version", Conversion::kNone},
    {"ANPR_DETECTOR", "models", "detector_model", Conversion::kNone},
    {"ANPR_OCR_VERSION", "models", "ocr_version", Conversion::kNone},
    {"ANPR_OCR", "models", "ocr_model", Conversion::kNone},
    {"ANPR_REGION", "models", "region", Conversion::kNone},
    {"ANPR_BACKEND", "models", "backend", Conversion::kNone},
    {"ANPR_CONFIDENCE", "models", "confidence", Conversion::kReal},
    {"ANPR_MMC_ENABLED", "mmc", "enabled", Conversion::kBoolean},
    {"ANPR_MMC_BACKEND", "mmc", "backend", Conversion::kNone},
    {"ANPR_MMC_SECRET", "mmc", "api_secret", Conversion::kNone},
}};

// The interpreter's own int()/float() rules: blanks, signs, underscores,
// exponents and the words for infinity behave exactly as users know them.
nb::object convert(const nb::object& raw, Conversion conversion) {
  // Python's int() and float() are used, so bad text raises ValueError out of load_config. For
  // example, int(" 8_080 ") gives 8080, while int("8.5") fails.
  nb::object builtins = kanpr::import("builtins");
  switch (conversion) {
    case Conversion::kInteger:
      return builtins.attr("int")(raw);
    case Conversion::kReal:
      return builtins.attr("float")(raw);
    case Conversion::kBoolean: {
      // Only the case is folded: "TRUE", "Yes" and "1" give true, while "on", "" and " true" (with
      // a space) give false.
      nb::object lowered = raw.attr("lower")();
      for (const char* word : {"1", "true", "yes"}) {
        if (lowered.equal(nb::str(word))) return nb::bool_(true);
      }
      return nb::bool_(false);
    }
    case Conversion::kNone:
      break;
  }
  return raw;
}

void apply_env_overrides(nb::handle config) {
  nb::object environ = mod.attr("os").attr("environ");
  for (const Override& entry : kOverrides) {
    // get returns None only when the variable is unset. A variable set to "" still applies, so
    // ANPR_HOST="" empties the host and ANPR_PORT="" raises ValueError.
    nb::object raw = environ.attr("get")(entry.variable);
    if (raw.is_none()) continue;
    nb::object value = convert(raw, entry.conversion);
    nb::object section = config[entry.section];
    // The section is edited in place, so the tree passed in is the one changed.
    section[entry.key] = value;
  }
}

}  // namespace

constexpr const char* kGetDefaultConfigDoc =
    R"(The built-in server configuration, as a new tree at every call.

Returns:
    A dict of the sections "server" (host "127.0.0.1", port 8000, cors_origins,
    threads 4), "models" (detector and recogniser versions and models, region,
    backend, confidence 0.25), "storage" (save_images, max_history, max_logs,
    database: the history file in the server folder), "health" (enabled,
    interval 30, max_failures 3), "mmc" (enabled, backend "cloud", api_secret,
    and the "local" back-end's settings) and "logging" (level, file), in the
    order a saved file lists them.)";

void register_config_tree(nb::module_& m) {
  m.def("get_default_config", &get_default_config,
        nb::sig("def get_default_config() -> dict[str, typing.Any]"), kGetDefaultConfigDoc);
  // These are registered under private names with no signatures, and load_config calls them
  // through the module so they can be replaced.
  m.def("_deep_merge", &deep_merge, arg("base"), arg("override"));
  m.def("_apply_env_overrides", &apply_env_overrides, arg("config"));
}

}  // namespace kanpr::server_config
