// The model store: home folder, file paths, the error type and the records
// that say what each stored file must be.
#include "kanpr/home.hpp"
#include "kanpr/scope.hpp"
#include "provisioning.hpp"

namespace kanpr::p {

nb::handle g_model_error;

const char* const kCdnBase = "https://models.kestrova-anpr.invalid/data/v17/";
const char* const kBucketBase =
    "https://storage.kestrova-anpr.invalid/kestrova-anpr-models/data/v17/";

namespace {

constexpr const char* kPackageManifest = "models_v17.json";
constexpr const char* kStoreManifest = "manifest.json";

nb::object os_path() { return kanpr::import("os").attr("path"); }

nb::object store_dir() { return os_path().attr("join")(mod.attr("_anpr_home")(), "models", "v17"); }

nb::object model_path(const std::string& file_name) {
  return os_path().attr("join")(mod.attr("_anpr_home")(), "models", "v17", file_name);
}

// Reads the "files" map of a manifest; an absent file gives an empty map.
nb::dict read_manifest(nb::handle path) {
  if (!nb::cast<bool>(os_path().attr("isfile")(path))) return nb::dict();
  nb::object fh = kanpr::import("builtins").attr("open")(path, "r", nb::arg("encoding") = "utf-8");
  auto closer = kanpr::closing(fh);
  nb::object data = kanpr::import("json").attr("load")(fh);
  return nb::dict(data["files"]);
}

// Records at hand: those shipped with the package, overlaid by the store's
// own manifest (which is how a store gets files the package does not list).
nb::dict local_records() {
  nb::dict records;
  nb::object pkg_dir = os_path().attr("dirname")(mod.attr("__file__"));
  records.update(read_manifest(os_path().attr("join")(pkg_dir, kPackageManifest)));
  records.update(read_manifest(os_path().attr("join")(store_dir(), kStoreManifest)));
  return records;
}

// Records and download addresses for the missing files, in one look-up. A
// record that names a "query" can be downloaded from the base its "source"
// names ("cdn", the default, or "bucket").
nb::dict request_records(nb::list file_names) {
  nb::dict known = nb::cast<nb::dict>(mod.attr("_v17_local_records")());
  nb::dict answer;
  for (nb::handle name : file_names) {
    if (!known.contains(name)) continue;
    nb::object record = known[name];
    nb::object address = nb::none();
    if (nb::isinstance<nb::dict>(record) && nb::cast<nb::dict>(record).contains("query")) {
      nb::dict rec = nb::cast<nb::dict>(record);
      bool bucket =
          rec.contains("source") && nb::cast<std::string>(nb::str(rec["source"])) == "bucket";
      std::string base =
          nb::cast<std::string>(mod.attr(bucket ? "_V17_BUCKET_BASE" : "_V17_CDN_BASE"));
      std::string gen = kanpr::pyfmt::str(kanpr::import("builtins").attr("int")(rec["gen"]));
      address = nb::str((base + "g" + gen + "/" + nb::cast<std::string>(nb::str(name)) + "?" +
                         nb::cast<std::string>(nb::str(rec["query"])))
                            .c_str());
    }
    answer[name] = nb::make_tuple(record, address);
  }
  return answer;
}

}  // namespace

void register_store(nb::module_& m) {
  g_model_error = nb::handle(PyErr_NewException("kestrova_anpr.kestrova_anpr_p._V17ModelError",
                                                PyExc_ValueError, nullptr));
  m.attr("_V17ModelError") = g_model_error;
  m.attr("_V17_CDN_BASE") = kCdnBase;
  m.attr("_V17_BUCKET_BASE") = kBucketBase;
  m.def("_anpr_home", &kanpr::anpr_home);
  m.def("_v17_model_path", &model_path, nb::arg("file_name"));
  m.def("_v17_local_records", &local_records);
  m.def("_v17_request_records", &request_records, nb::arg("file_names"));
}

}  // namespace kanpr::p
