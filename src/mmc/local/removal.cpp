// Measuring and removing the local pieces: the server builds folder and the
// model folder. Links are removed, never what they point to.
#include "local.hpp"

namespace kanpr::mmc_local {
using namespace nb::literals;
namespace {

// True when the path is gone afterwards. A folder that could be removed only
// in part answers false: what stayed is still there.
bool rm_path(nb::handle path) {
  nb::object os = mod.attr("os");
  nb::object ospath = os.attr("path");
  try {
    if (truthy(ospath.attr("islink")(path)) || truthy(ospath.attr("isfile")(path))) {
      os.attr("remove")(path);
      return true;
    }
    if (truthy(ospath.attr("isdir")(path))) {
      mod.attr("shutil").attr("rmtree")(path, "ignore_errors"_a = true);
      return !truthy(ospath.attr("lexists")(path));
    }
    return false;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return false;
  }
}

long long dir_size(nb::handle path) {
  nb::object os = mod.attr("os");
  nb::object getsize = os.attr("path").attr("getsize");
  long long total = 0;
  try {
    for (nb::handle step : os.attr("walk")(path, "topdown"_a = true, "followlinks"_a = false)) {
      for (nb::handle file : step[2]) {
        try {
          total += nb::cast<long long>(getsize(join(step[0], file)));
        } catch (nb::python_error& e) {
          if (!e.matches(PyExc_OSError)) throw;
        }
      }
    }
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
  return total;
}

// {"removed", "freed_bytes", "dir"}; a folder that stayed in part is listed
// under "partial" instead of "removed", with the bytes actually freed.
nb::dict remove_folder(nb::handle folder) {
  nb::list removed;
  const long long before = nb::cast<long long>(mod.attr("_dir_size")(folder));
  long long freed = before;
  nb::list partial;
  if (truthy(mod.attr("_rm_path")(folder))) {
    removed.append(folder);
  } else if (truthy(mod.attr("os").attr("path").attr("lexists")(folder))) {
    freed = before - nb::cast<long long>(mod.attr("_dir_size")(folder));
    partial.append(folder);
  }
  nb::dict out;
  out["removed"] = removed;
  out["freed_bytes"] = freed;
  out["dir"] = folder;
  if (nb::len(partial)) out["partial"] = partial;
  return out;
}

nb::dict remove_server_bin() { return remove_folder(mod.attr("_BIN_DIR")); }
nb::dict remove_models() { return remove_folder(mod.attr("_MODEL_DIR")); }

}  // namespace

constexpr const char* kRemoveBinDoc =
    R"(Removes the llama-server that ``download_server_bin`` installed; answers
{"removed": the folders removed, "freed_bytes", "dir"}.)";
constexpr const char* kRemoveModelsDoc =
    R"(Removes the on-device back-end's model files; answers {"removed": the
folders removed, "freed_bytes", "dir"}.)";

void register_removal(nb::module_& m) {
  m.def("_rm_path", &rm_path, "path"_a);
  m.def("remove_server_bin", &remove_server_bin,
        nb::sig("def remove_server_bin() -> dict[str, typing.Any]"), kRemoveBinDoc);
  m.def("remove_models", &remove_models, nb::sig("def remove_models() -> dict[str, typing.Any]"),
        kRemoveModelsDoc);
  m.def("_dir_size", &dir_size, "path"_a);
}

}  // namespace kanpr::mmc_local
