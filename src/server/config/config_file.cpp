// Loading and saving "server_config.yaml".
#include "config.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/quietly.hpp"
#include "kanpr/scope.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_config {
namespace {

constexpr const char* kConfigFileName = "server_config.yaml";
constexpr const char* kLoadWarning = "Warning: Could not load {}: {}";
constexpr const char* kBackupWarning =
    "Warning: {} could not be loaded; the old file was kept as {} before saving";
constexpr const char* kSecretVariable = "ANPR_MMC_SECRET";

void print_line(const nb::object& text) { kanpr::import("builtins").attr("print")(text); }

// None selects the default file in the server folder; a str or PathLike argument is wrapped in the
// module's Path so that later calls can use path methods.
nb::object resolve_path(nb::handle config_path) {
  if (config_path.is_none()) {
    return mod.attr("get_config_dir")().attr("joinpath")(kConfigFileName);
  }
  return mod.attr("Path")(config_path);
}

// The file's top-level value as the loader sees it; a false document (empty
// file, null, empty map) counts as an empty map.
nb::object parse_file(nb::handle path) {
  // The file is opened in text mode with the platform encoding, and `closing` closes it even when
  // safe_load raises.
  nb::object file = kanpr::import("builtins").attr("open")(path, "r");
  nb::object data;
  {
    auto closer = kanpr::closing(file);
    data = mod.attr("yaml").attr("safe_load")(file);
  }
  // An empty file (None) or "{}" becomes a fresh empty dict. Any other truthy value, such as a
  // list or a scalar, is returned as loaded.
  if (!kanpr::truthy(data)) return nb::dict();
  return data;
}

nb::object load_config(nb::handle config_path) {
  nb::object config = mod.attr("get_default_config")();
  nb::object path = resolve_path(config_path);
  // A missing file skips parsing but not the environment overrides below, so ANPR_* variables
  // still apply to the defaults.
  if (nb::cast<bool>(path.attr("exists")())) {
    try {
      nb::object data = parse_file(path);
      mod.attr("_deep_merge")(config, data);
    } catch (nb::python_error& err) {
      if (!is_ordinary_error(err)) throw;
      print_line(pyfmt::fill(kLoadWarning, path, exc_text(err)));
    }
  }
  // Overrides are applied last so they win over the file, including when the file failed to load
  // and only a warning was printed.
  mod.attr("_apply_env_overrides")(config);
  return config;
}

// What is already in the file at `path`: `present` when a regular file is
// there, `usable` when it loads as a map (then `data` holds it).
struct Existing {
  bool present = false;
  bool usable = false;
  nb::object data;
};

Existing read_existing(nb::handle path) {
  Existing existing;
  // is_file is false for a missing path or a folder; `present` then stays false and save_config
  // writes without making a backup.
  if (!nb::cast<bool>(path.attr("is_file")())) return existing;
  existing.present = true;
  try {
    existing.data = parse_file(path);
    // Only a dict counts as usable. A file that parses to a list or a scalar is present but not
    // usable, so save_config backs it up before replacing it.
    existing.usable = PyDict_Check(existing.data.ptr());
  } catch (nb::python_error& err) {
    // A parse error accepted by is_ordinary_error leaves `usable` false; any other error
    // propagates out of save_config before anything is written.
    if (!is_ordinary_error(err)) throw;
  }
  return existing;
}

nb::dict dict_copy(nb::handle dict) {
  // PyDict_Copy is shallow. Replacing "mmc" in the copy leaves the caller's tree untouched, while
  // the other sections stay shared objects.
  PyObject* copy = PyDict_Copy(dict.ptr());
  if (copy == nullptr) throw nb::python_error();
  return nb::steal<nb::dict>(copy);
}

// A secret that only the environment supplies stays out of the file: the
// written tree carries the file's own secret instead. The caller's tree is
// left as it is.
nb::object without_env_secret(nb::handle config, const Existing& existing) {
  nb::object env_secret = mod.attr("os").attr("environ").attr("get")(kSecretVariable);
  // The tree is written unchanged when ANPR_MMC_SECRET is unset, or when the tree or its "mmc"
  // section is not a dict.
  if (env_secret.is_none() || !PyDict_Check(config.ptr())) return nb::borrow(config);
  nb::object mmc = nb::borrow<nb::dict>(config).attr("get")("mmc");
  if (!PyDict_Check(mmc.ptr())) return nb::borrow(config);
  nb::object secret = mmc.attr("get")("api_secret");
  // A secret equal to the variable is taken to come from the environment. For example,
  // ANPR_MMC_SECRET=abc with api_secret "abc" writes the file's old secret instead, but api_secret
  // "xyz" is written as given.
  if (secret.is_none() || !secret.equal(env_secret)) return nb::borrow(config);

  // The fallback is "", used when the file has no usable "mmc" secret, so the environment's value
  // never reaches the file.
  nb::object file_secret = nb::str("");
  if (existing.usable) {
    nb::object file_mmc = existing.data.attr("get")("mmc");
    if (PyDict_Check(file_mmc.ptr()) && kanpr::contains(file_mmc, "api_secret")) {
      file_secret = file_mmc["api_secret"];
    }
  }
  nb::dict copy = dict_copy(config);
  nb::dict mmc_copy = dict_copy(mmc);
  mmc_copy["api_secret"] = file_secret;
  copy["mmc"] = mmc_copy;
  return copy;
}

nb::object save_config(nb::handle config, nb::handle config_path) {
  nb::object path = resolve_path(config_path);
  // The folder is created before read_existing and before the temporary file that
  // write_private_file places beside the target.
  path.attr("parent").attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
  Existing existing = read_existing(path);
  nb::object tree = without_env_secret(config, existing);
  // Dump before touching the file, so an unrepresentable value changes nothing.
  nb::object text = mod.attr("yaml").attr("dump")(tree, nb::arg("default_flow_style") = false,
                                                  nb::arg("sort_keys") = false);
  // This case covers both a parse failure and content that is not a map; a missing file or a
  // usable map takes no backup.
  if (existing.present && !existing.usable) {
    // The user's settings failed to load; keep them rather than lose them.
    nb::object backup = path.attr("with_name")(pyfmt::fill("{}.bak", path.attr("name")));
    // os.replace overwrites any earlier backup of the same name. Because the move happens before
    // the write, a failed write leaves the old content only in the backup.
    mod.attr("os").attr("replace")(path, backup);
    print_line(pyfmt::fill(kBackupWarning, path, backup));
  }
  write_private_file(path, text);
  return path;
}

nb::object save_default_config() {
  nb::object config_dir = mod.attr("get_config_dir")();
  config_dir.attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
  nb::object path = config_dir.attr("joinpath")(kConfigFileName);
  if (!nb::cast<bool>(path.attr("exists")())) {
    // Both functions are looked up on the module, so replacements made by tests apply here too. An
    // existing file, even one that fails to load, is never touched.
    mod.attr("save_config")(mod.attr("get_default_config")(), path);
  }
  return path;
}

}  // namespace

constexpr const char* kLoadConfigDoc =
    R"(Loads the server configuration: the defaults, the file, then the environment.

The file's YAML map is merged into get_default_config() (maps merge key by
key, any other value replaces the default whole). A file that cannot be read
or parsed prints "Warning: Could not load {path}: {error}" and is ignored.
Last, the environment variables ANPR_HOST, ANPR_PORT, ANPR_THREADS,
ANPR_DETECTOR_VERSION, ANPR_DETECTOR, ANPR_OCR_VERSION, ANPR_OCR, ANPR_REGION,
ANPR_BACKEND, ANPR_CONFIDENCE, ANPR_MMC_ENABLED ("1", "true" or "yes" for
true), ANPR_MMC_BACKEND and ANPR_MMC_SECRET override their settings.

Args:
    config_path: the YAML file; None for "server_config.yaml" in the server
        folder. A missing file leaves the defaults.

Returns:
    The configuration tree (a dict of sections, as get_default_config()).

Raises:
    ValueError: ANPR_PORT, ANPR_THREADS or ANPR_CONFIDENCE is not a number.)";

constexpr const char* kSaveConfigDoc =
    R"(Writes a configuration tree as YAML, readable by its owner only.

The file is replaced atomically (through a temporary file beside it); a
symbolic link keeps pointing at its file. A secret that only ANPR_MMC_SECRET
supplies is not written: the file keeps its own. An existing file that does
not load as a map is first kept as "{name}.bak", with a warning printed.

Args:
    config: the configuration tree, as load_config() gives it.
    config_path: the file; None for "server_config.yaml" in the server folder.
        Its folder is created when missing.

Returns:
    The path of the written file.

Raises:
    OSError: the folder or the file cannot be written.
    yaml.YAMLError: the tree holds a value YAML cannot represent (the file is
        then left as it was).)";

constexpr const char* kSaveDefaultConfigDoc =
    R"(Creates "server_config.yaml" with the defaults, unless it exists.

An existing file is left untouched. The server folder is created when missing.

Returns:
    The path of the configuration file.

Raises:
    OSError: the folder or the file cannot be written.)";

void register_config_file(nb::module_& m) {
  m.def("load_config", &load_config,
        nb::sig("def load_config(config_path: str | os.PathLike[str] | None = None) -> "
                "dict[str, typing.Any]"),
        arg("config_path") = nb::none(), kLoadConfigDoc);
  m.def("save_config", &save_config,
        nb::sig("def save_config(config: dict[str, typing.Any], config_path: str | "
                "os.PathLike[str] | None = None) -> pathlib.Path"),
        arg("config"), arg("config_path") = nb::none(), kSaveConfigDoc);
  m.def("save_default_config", &save_default_config,
        nb::sig("def save_default_config() -> pathlib.Path"), kSaveDefaultConfigDoc);
}

}  // namespace kanpr::server_config
