// The enrichment of stored detections as the history routes and the export
// answer them: image addresses, timings in seconds and watchlist matches.
#include <nanobind/stl/string.h>

#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"
#include "kanpr/turns.hpp"
#include "routes.hpp"

namespace kanpr::server_app {
namespace {

// Prefix of every image address. Files are looked up in images_folder.
constexpr const char* kImagesPrefix = "/api/images/";
// Each stored timing name is paired with the seconds key it is copied to.
constexpr const char* kTimingPairs[][2] = {{"processing_time", "processing_sec"},
                                           {"detector_time", "detector_sec"},
                                           {"ocr_time", "ocr_sec"}};

bool exists(nb::handle folder, const std::string& name) {
  return file_exists(file_in(folder, nb::str(name.c_str())));
}

nb::str address(const std::string& name) { return nb::str((kImagesPrefix + name).c_str()); }

// id falls back to detection_id, so both detection rows and alert-like records find their files.
void enrich_image_urls(nb::handle d) {
  nb::object id = d.attr("get")("id");
  if (!truthy(id)) id = d.attr("get")("detection_id");
  nb::object thumb = d.attr("get")("thumbnail_path");
  // The thumbnail address is built from the stored path as given, and is None when that path is
  // empty.
  d["thumbnail_url"] =
      truthy(thumb) ? nb::object(nb::str(kImagesPrefix) + nb::str(thumb)) : nb::object(nb::none());
  nb::object full_url = nb::none();
  nb::list crops;
  nb::object folder = images_folder();
  // Without a truthy id or a results folder there is no full image and an empty crop list.
  if (!id.is_none() && truthy(id) && !folder.is_none()) {
    std::string stem = nb::cast<std::string>(nb::str(id));
    if (exists(folder, stem + "_full.jpg")) full_url = address(stem + "_full.jpg");
    // Crops are probed from 0 upward until the first missing file, so with only _crop_0 and
    // _crop_2 one address is given.
    for (int i = 0;; ++i) {
      std::string name = stem + "_crop_" + std::to_string(i) + ".jpg";
      if (!exists(folder, name)) break;
      crops.append(address(name));
    }
  }
  d["full_image_url"] = full_url;
  d["crop_urls"] = crops;
  // Only timings the row has are copied. A None or 0 value becomes 0, and the rest are rounded to
  // three decimals.
  for (const auto& pair : kTimingPairs) {
    if (!contains(d, pair[0])) continue;
    nb::object stored = d[pair[0]];
    d[pair[1]] = pyfmt::round(truthy(stored) ? stored : nb::object(nb::int_(0)), 3);
  }
}

// JSON text is parsed and a list is kept. Anything else, or an ordinary error while parsing, gives
// an empty list.
nb::object plate_list(nb::handle record) {
  try {
    nb::object raw = record.attr("get")("plates");
    if (nb::isinstance<nb::str>(raw)) return mod.attr("json").attr("loads")(raw);
    if (nb::isinstance<nb::list>(raw)) return nb::borrow(raw);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
  }
  return nb::list();
}

// Every record's plates are checked against the watchlist in one call (one
// read of the watchlist however many records there are); each record then
// gets the hits of its own plates, in their order.
void enrich_watchlist_data(nb::handle rows) {
  nb::object db = database();
  if (db.is_none() || !truthy(rows)) return;
  GilTurns turns;
  nb::list plate_lists;
  nb::dict hits;  // plate text -> its hits
  for (nb::handle record : rows) {
    turns.step();
    nb::object plates = plate_list(record);
    plates = truthy(plates) ? builtin("list")(plates) : nb::object(nb::list());
    // Keying by plate text merges repeats across records into one entry.
    for (nb::handle plate : plates) hits[plate] = nb::list();
    plate_lists.append(plates);
  }
  if (nb::len(hits) > 0) {
    // One check_watchlist call with the distinct plate texts.
    for (nb::handle match : db.attr("check_watchlist")(builtin("list")(hits))) {
      nb::dict item;
      item["plate"] = match["detected_plate"];
      item["label"] = match["label"];
      hits[match["detected_plate"]].attr("append")(item);
    }
  }
  size_t index = 0;
  for (nb::handle record : rows) {
    turns.step();
    nb::list alerts;
    // plate_lists was filled in the same row order, so index pairs each record with its own
    // plates.
    for (nb::handle plate : plate_lists[index++]) {
      // Each hit is copied, so records never share the same dict.
      for (nb::handle item : hits[plate]) alerts.append(builtin("dict")(item));
    }
    record["watchlist_alerts"] = alerts;
  }
}

}  // namespace

// None when no results directory is set, else its images subfolder.
nb::object images_folder() {
  nb::object results = mod.attr("state").attr("results_dir");
  if (results.is_none()) return results;
  return file_in(results, nb::str("images"));
}

// Goes through the module attributes. Each row is enriched in place, then the watchlist is checked
// once for all rows, and the same rows are returned.
nb::object enriched(nb::object rows) {
  nb::object enrich = mod.attr("_enrich_image_urls");
  for (nb::handle row : rows) enrich(row);
  mod.attr("_enrich_watchlist_data")(rows);
  return rows;
}

void register_enrichment(nb::module_& m) {
  m.def("_enrich_image_urls", [](nb::handle d) { enrich_image_urls(d); }, nb::arg("d"));
  m.def(
      "_enrich_watchlist_data", [](nb::handle rows) { enrich_watchlist_data(rows); },
      nb::arg("rows"));
}

}  // namespace kanpr::server_app
