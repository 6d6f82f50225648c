// Accepted model names, the files that belong to them and the public getters.
#include <nanobind/stl/vector.h>

#include <vector>

#include "kanpr/model_names.hpp"
#include "provisioning.hpp"

namespace kanpr::p {
namespace {

// Filled by model_choice with the argument as the caller passed it (None shown as "None") and
// every accepted name joined by ", ".
constexpr const char* kUnknownModelText = "Unknown V17 model: {model_name}. Use one of: {choices}";
// Fallback text that guarded gives the detector getter when an ordinary error, other than the
// model error, escapes it.
constexpr const char* kDetectorFailedText = "Download failed (dadmv17)";
constexpr const char* kOcrFailedText = "Download failed (daomv17)";
// Also exported as _LEGACY_REMOVED_TEXT and raised as a ValueError by each legacy getter
// registered below.
constexpr const char* kLegacyRemovedText =
    "Removed in kestrova-anpr 4.0: v14, v15 and v16 models are no longer available. "
    "Use the v17 models (kt_anpr_detector_v17, kt_anpr_ocr_v17) or install a 3.x release "
    "of kestrova-anpr for the older generations.";

// Normalises the name by dropping one leading "v17_" and one trailing ".dat", then compares it
// with the str form of each choice and returns the first match. For example, "v17_640p_fp32.dat"
// becomes "640p_fp32". When nothing matches, model_error raises _V17ModelError and never returns.
std::string model_choice(nb::object model_name, nb::object choices) {
  std::string name = model_name.is_none() ? std::string() : kanpr::pyfmt::str(model_name);
  // rfind starting at position 0 can only match at the front, so this is a prefix test.
  if (name.rfind("v17_", 0) == 0) name.erase(0, 4);
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".dat") == 0)
    name.resize(name.size() - 4);
  std::string joined;
  // The joined list is only used in the error text; a match returns before the scan finishes.
  for (nb::handle choice : choices) {
    std::string c = nb::cast<std::string>(nb::str(choice));
    if (c == name) return c;
    joined += (joined.empty() ? "" : ", ") + c;
  }
  // The error names the argument as given, not the stripped form that was compared.
  std::string shown = model_name.is_none() ? "None" : kanpr::pyfmt::str(model_name);
  model_error(kanpr::pyfmt::fill(kUnknownModelText, nb::arg("model_name") = shown,
                                 nb::arg("choices") = joined)
                  .c_str());
}

// Returns the store path of each name in the order given, whether or not it was fetched. Names
// whose local record matches the stored file are left alone. The others are looked up together in
// one _v17_request_records call and fetched one by one. Every helper is read from the module at
// call time, so replacing a module attribute changes what runs here.
nb::list obtain(nb::list file_names) {
  nb::object matches = mod.attr("_v17_model_matches");
  nb::dict at_hand = nb::cast<nb::dict>(mod.attr("_v17_local_records")());
  nb::list missing;
  for (nb::handle name : file_names) {
    // The && short-circuits, so a name with no local record counts as missing without the file
    // being checked.
    bool ok = at_hand.contains(name) &&
              nb::cast<bool>(matches(mod.attr("_v17_model_path")(name), at_hand[name]));
    if (!ok) missing.append(name);
  }
  if (nb::len(missing) > 0) {
    nb::dict answer = nb::cast<nb::dict>(mod.attr("_v17_request_records")(missing));
    for (nb::handle name : missing) {
      nb::object entry = answer[name];  // no record to be had: a lookup error
      nb::object record = entry[0];
      nb::object address = entry[1];
      // The requested record can differ from the local one, and a file that already matches it is
      // not fetched again.
      if (nb::cast<bool>(mod.attr("_v17_model_matches")(mod.attr("_v17_model_path")(name), record)))
        continue;
      mod.attr("_v17_fetch_model")(name, record, address);
    }
  }
  nb::list paths;
  // Paths are built for every name, so the caller's order is kept: model first, then config.
  for (nb::handle name : file_names) paths.append(mod.attr("_v17_model_path")(name));
  return paths;
}

// N comes from the array type, so every name in the C array ends up in the list.
template <size_t N>
nb::list choices_list(const char* const (&names)[N]) {
  nb::list out;
  for (const char* n : names) out.append(n);
  return out;
}

// Runs one getter body, turning its failures into plain value errors.
template <typename F>
nb::object guarded(const char* fallback_text, F&& body) {
  // A _V17ModelError becomes a ValueError with the same message. Other errors that
  // is_ordinary_error accepts become a ValueError with fallback_text. Anything else is rethrown
  // unchanged.
  try {
    return body();
  } catch (nb::python_error& e) {
    // This is tested before the ordinary case so the model error keeps its own message instead of
    // the fallback text.
    if (e.matches(g_model_error)) {
      kanpr::raise(PyExc_ValueError, kanpr::pyfmt::str(e.value()));
    }
    if (is_ordinary_error(e)) kanpr::raise(PyExc_ValueError, fallback_text);
    throw;
  }
}

// Checks the name against one getter's choices and makes sure its files are
// in place; a detector has one file, a recogniser its model and configuration.
nb::list obtain_named(nb::object model_name, const char* choices, const char* prefix,
                      bool with_config) {
  // The name is checked against the list stored under the module attribute whose name is passed in
  // choices.
  std::string name =
      nb::cast<std::string>(mod.attr("_v17_model_choice")(model_name, mod.attr(choices)));
  nb::list files;
  // With the detector prefix and "640p_fp32", this gives "kestrova_anpr_d_v17_640p_fp32.dat".
  files.append(prefix + name + ".dat");
  if (with_config) files.append(prefix + name + "_config.dat");
  return nb::cast<nb::list>(mod.attr("_v17_obtain")(files));
}

nb::object detector_model(nb::object model_name) {
  return guarded(kDetectorFailedText, [&]() -> nb::object {
    // A detector has exactly one file, so the single path is returned as a string rather than a
    // list.
    return obtain_named(model_name, "_V17_DETECTOR_CHOICES", "kestrova_anpr_d_v17_", false)[0];
  });
}

nb::object ocr_model(nb::object model_name) {
  return guarded(kOcrFailedText, [&]() -> nb::object {
    // The whole two-element list comes back: the model path, then its configuration path.
    return obtain_named(model_name, "_V17_OCR_CHOICES", "kestrova_anpr_r_v17_", true);
  });
}

// Accepts any arguments and always raises, so the old call forms fail with the removal text.
nb::object legacy(nb::args, nb::kwargs) { kanpr::raise(PyExc_ValueError, kLegacyRemovedText); }

}  // namespace

constexpr const char* kDetectorGetterDoc =
    R"(The local path of a detector model file ("320p_fp32" or "640p_fp32") in
the model store ($KESTROVA_ANPR_HOME/models/v17, by default
~/.kestrova/anpr/models/v17), checked against its record (size and SHA-256).
A file missing from the store, or not matching, is downloaded only where a
download source is configured; otherwise the store is filled by
scripts/install-demo-models or by copying the files there.

Raises ValueError for an unknown name and when the file is missing and
cannot be fetched or verified (the text names the store's folder when there
is no download source).)";
constexpr const char* kOcrGetterDoc =
    R"(The local paths of a recogniser model file ("fp32" or "int8") and of its
configuration, in this order, in the model store and checked against their
records, as for the detector.

Raises ValueError for an unknown name and when a file is missing and cannot
be fetched or verified (the text names the store's folder when there is no
download source).)";

void register_getters(nb::module_& m) {
  m.attr("_V17_DETECTOR_CHOICES") = choices_list(models::kDetectorModels);
  m.attr("_V17_OCR_CHOICES") = choices_list(models::kOcrModels);
  m.attr("_LEGACY_REMOVED_TEXT") = kLegacyRemovedText;
  m.def("_v17_model_choice", &model_choice, nb::arg("model_name").none(), nb::arg("choices"));
  m.def("_v17_obtain", &obtain, nb::arg("file_names"));
  m.def("download_anpr_detector_v17_model", &detector_model,
        nb::sig("def download_anpr_detector_v17_model(model_name: str) -> str"),
        nb::arg("model_name").none(), kDetectorGetterDoc);
  m.def("download_anpr_ocr_v17_model", &ocr_model,
        nb::sig("def download_anpr_ocr_v17_model(model_name: str) -> list[str]"),
        nb::arg("model_name").none(), kOcrGetterDoc);
  // __all__ holds the two v17 getters and the seven legacy names; the underscore helpers stay out
  // of it.
  nb::list all;
  all.append("download_anpr_detector_v17_model");
  all.append("download_anpr_ocr_v17_model");
  for (const char* name : {"download_anpr_detector_model", "download_anpr_ocr_model",
                           "download_anpr_detector_v14_model", "download_anpr_ocr_v14_model",
                           "download_anpr_ocr_v15_model", "download_anpr_detector_v16_model",
                           "download_anpr_ocr_v16_model"}) {
    m.def(name, &legacy);
    all.append(name);
  }
  m.attr("__all__") = all;
}

}  // namespace kanpr::p
