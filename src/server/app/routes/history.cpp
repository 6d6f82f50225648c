// History routes: the paged list, the search, one detection, and deleting
// one or several detections with their image files. Also the enrichment of
// stored detections with image addresses, timings and watchlist matches.
#include <nanobind/stl/string.h>

#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"
#include "kanpr/turns.hpp"
#include "routes.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kImagesPrefix = "/api/images/";
constexpr long long kMaxPage = 1000;
// The most ids one batch deletion takes: a request holds the database and
// the results folder only so long.
constexpr size_t kMaxBatchDeleteIds = 10000;
constexpr const char* kTimingPairs[][2] = {{"processing_time", "processing_sec"},
                                           {"detector_time", "detector_sec"},
                                           {"ocr_time", "ocr_sec"}};

nb::object images_folder() {
  nb::object results = mod.attr("state").attr("results_dir");
  if (results.is_none()) return results;
  return mod.attr("Path")(results) / nb::str("images");
}

bool exists(nb::handle folder, const std::string& name) {
  return nb::cast<bool>((folder / nb::str(name.c_str())).attr("exists")());
}

nb::str address(const std::string& name) { return nb::str((kImagesPrefix + name).c_str()); }

void enrich_image_urls(nb::handle d) {
  nb::object id = d.attr("get")("id");
  if (!truthy(id)) id = d.attr("get")("detection_id");
  nb::object thumb = d.attr("get")("thumbnail_path");
  d["thumbnail_url"] =
      truthy(thumb) ? nb::object(nb::str(kImagesPrefix) + nb::str(thumb)) : nb::object(nb::none());
  nb::object full_url = nb::none();
  nb::list crops;
  nb::object folder = images_folder();
  if (!id.is_none() && truthy(id) && !folder.is_none()) {
    std::string stem = nb::cast<std::string>(nb::str(id));
    if (exists(folder, stem + "_full.jpg")) full_url = address(stem + "_full.jpg");
    for (int i = 0;; ++i) {
      std::string name = stem + "_crop_" + std::to_string(i) + ".jpg";
      if (!exists(folder, name)) break;
      crops.append(address(name));
    }
  }
  d["full_image_url"] = full_url;
  d["crop_urls"] = crops;
  for (const auto& pair : kTimingPairs) {
    if (!contains(d, pair[0])) continue;
    nb::object stored = d[pair[0]];
    d[pair[1]] = pyfmt::round(truthy(stored) ? stored : nb::object(nb::int_(0)), 3);
  }
}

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
    for (nb::handle plate : plates) hits[plate] = nb::list();
    plate_lists.append(plates);
  }
  if (nb::len(hits) > 0) {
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
    for (nb::handle plate : plate_lists[index++]) {
      for (nb::handle item : hits[plate]) alerts.append(builtin("dict")(item));
    }
    record["watchlist_alerts"] = alerts;
  }
}

nb::object enriched(nb::object rows) {
  nb::object enrich = mod.attr("_enrich_image_urls");
  for (nb::handle row : rows) enrich(row);
  mod.attr("_enrich_watchlist_data")(rows);
  return rows;
}

nb::object clamp(nb::handle value, long long low, long long high) {
  nb::object builtins = import("builtins");
  return builtins.attr("max")(low, builtins.attr("min")(value, high));
}

nb::object page_limit(nb::handle limit) { return clamp(limit, 1, kMaxPage); }
// No row lies beyond the database's 64-bit range, which it cannot be asked for.
nb::object page_offset(nb::handle offset) { return clamp(offset, 0, kLargestRowCount); }

nb::object history(nb::args args, nb::kwargs kw) {
  nb::object limit = aio::argument(args, kw, 0, "limit");
  nb::object offset = aio::argument(args, kw, 1, "offset");
  return off_loop([limit, offset]() -> nb::object {
    nb::object db = database_or(kRecordsNoDatabase);
    nb::object rows = db.attr("get_history")(nb::arg("limit") = page_limit(limit),
                                             nb::arg("offset") = page_offset(offset));
    return enriched(rows);
  });
}

// Query parameters of the search: name, default, keyword of search_plates.
struct SearchParam {
  const char* name;
  const char* type;  // "str", "optional", "float", "int"
  const char* keyword;
};
constexpr SearchParam kSearch[] = {{"q", "str", "query"},
                                   {"date_from", "optional", "date_from"},
                                   {"date_to", "optional", "date_to"},
                                   {"min_confidence", "float", "min_confidence"},
                                   {"mmc_make", "str", "mmc_make"},
                                   {"mmc_model", "str", "mmc_model"},
                                   {"mmc_color", "str", "mmc_color"},
                                   {"mmc_type", "str", "mmc_type"},
                                   {"mmc_nation", "str", "mmc_nation"},
                                   {"mmc_side", "str", "mmc_side"},
                                   {"limit", "int", "limit"},
                                   {"offset", "int", "offset"},
                                   {"source", "str", "source"}};

nb::object history_search(nb::args args, nb::kwargs kw) {
  nb::dict values;
  size_t i = 0;
  for (const SearchParam& p : kSearch) values[p.keyword] = aio::argument(args, kw, i++, p.name);
  return off_loop([values]() -> nb::object {
    nb::object db = database_or(kRecordsNoDatabase);
    nb::kwargs call;
    for (const SearchParam& p : kSearch) call[p.keyword] = values[p.keyword];
    call["limit"] = page_limit(values["limit"]);
    call["offset"] = page_offset(values["offset"]);
    nb::object source = clean_source(values["source"]);
    call["source"] = source.is_none() ? nb::object(nb::str("")) : source;
    return enriched(db.attr("search_plates")(**call));
  });
}

nb::object history_detail(nb::args args, nb::kwargs kw) {
  nb::object id = aio::argument(args, kw, 0, "detection_id");
  return off_loop([id]() -> nb::object {
    nb::object db = database_or(kHistoryNoDatabase);
    if (!is_id(id)) refuse(kDetectionNotFound);
    nb::object row = db.attr("get_detection")(id);
    if (row.is_none()) refuse(kDetectionNotFound);
    mod.attr("_enrich_image_urls")(row);
    nb::list one;
    one.append(row);
    mod.attr("_enrich_watchlist_data")(one);
    return row;
  });
}

nb::object deleted(nb::object value) {
  nb::dict out;
  out["deleted"] = value;
  return out;
}

nb::object history_delete(nb::args args, nb::kwargs kw) {
  nb::object id = aio::argument(args, kw, 0, "detection_id");
  return off_loop([id]() -> nb::object {
    nb::object db = database_or(kHistoryNoDatabase);
    if (!is_id(id) || !truthy(db.attr("delete_detection")(id))) refuse(kDetectionNotFound);
    remove_detection_images(nb::make_tuple(id));
    return deleted(nb::bool_(true));
  });
}

// The ids of a batch deletion: a non-empty list of ids (true, false and
// numbers with a fraction are none), kMaxBatchDeleteIds at most.
nb::list batch_ids(nb::handle body) {
  if (!nb::isinstance<nb::dict>(body)) refuse(kBadBatchDeleteIds);
  nb::object ids = body.attr("get")("ids");
  if (!nb::isinstance<nb::list>(ids) || nb::len(ids) == 0) refuse(kBadBatchDeleteIds);
  if (nb::len(ids) > kMaxBatchDeleteIds) refuse(kTooManyIds);
  nb::list out;
  for (nb::handle id : ids) {
    if (!is_id(id)) refuse(kBadBatchDeleteIds);
    out.append(id);
  }
  return out;
}

nb::object history_batch_delete(nb::args args, nb::kwargs kw) {
  nb::object request = aio::argument(args, kw, 0, "request");
  database_or(kHistoryNoDatabase);
  return aio::then(request_json(request, kBadBatchDeleteIds), [](nb::object parsed) {
    nb::list ids = batch_ids(parsed);
    return aio::wait_for(off_loop([ids]() -> nb::object {
      nb::object n = database_or(kHistoryNoDatabase).attr("delete_detections")(ids);
      remove_detection_images(ids);
      return deleted(n);
    }));
  });
}

}  // namespace

void remove_detection_images(nb::handle ids) {
  nb::object folder = images_folder();
  if (folder.is_none() || !nb::cast<bool>(folder.attr("is_dir")())) return;
  nb::set stems;
  for (nb::handle id : ids) stems.add(nb::str(id));
  GilTurns turns;
  for (nb::handle name : import("os").attr("listdir")(folder)) {
    turns.step();
    nb::tuple parts = nb::borrow<nb::tuple>(name.attr("partition")("_"));
    if (!contains(stems, parts[0])) continue;
    nb::object rest = parts[2];
    bool ours = rest.equal(nb::str("full.jpg")) || rest.equal(nb::str("thumb.jpg"));
    if (!ours && truthy(rest.attr("startswith")("crop_")) &&
        truthy(rest.attr("endswith")(".jpg"))) {
      // "7_crop_x.jpg" is no crop: only ASCII digits number one.
      nb::object number = rest[nb::slice(nb::int_(5), nb::int_(-4), nb::none())];
      ours = truthy(number) && truthy(number.attr("isascii")()) && truthy(number.attr("isdigit")());
    }
    if (ours) (folder / name).attr("unlink")(nb::arg("missing_ok") = true);
  }
}

void add_history_routes(nb::handle app) {
  nb::object builtins = import("builtins");
  RouteOptions options{"Stats", nullptr, false};
  aio::EndpointSpec list;
  list.name = "history";
  list.params = {param("limit", builtins.attr("int"), nb::int_(100)),
                 param("offset", builtins.attr("int"), nb::int_(0))};
  add_route(app, "get", "/api/history", list, options, &history);

  aio::EndpointSpec search;
  search.name = "history_search";
  for (const SearchParam& p : kSearch) {
    std::string type = p.type;
    if (type == "str")
      search.params.push_back(param(p.name, builtins.attr("str"), nb::str("")));
    else if (type == "optional")
      search.params.push_back(param(p.name, optional_type(builtins.attr("str")), nb::none()));
    else if (type == "float")
      search.params.push_back(param(p.name, builtins.attr("float"), nb::int_(0)));
    else
      search.params.push_back(
          param(p.name, builtins.attr("int"), nb::int_(std::string(p.name) == "limit" ? 100 : 0)));
  }
  add_route(app, "get", "/api/history/search", search, options, &history_search);

  add_export_route(app);

  aio::EndpointSpec one;
  one.params = {param("detection_id", builtins.attr("int"))};
  one.name = "history_detail";
  add_route(app, "get", "/api/history/{detection_id}", one, options, &history_detail);
  one.name = "history_delete";
  add_route(app, "delete", "/api/history/{detection_id}", one, options, &history_delete);

  aio::EndpointSpec batch;
  batch.name = "history_batch_delete";
  batch.params = {param("request", mod.attr("Request"))};
  RouteOptions limited = options;
  limited.body_limit = &kJsonBodyLimit;
  add_route(app, "post", "/api/history/batch-delete", batch, limited, &history_batch_delete);
}

void register_enrichment(nb::module_& m) {
  m.def("_enrich_image_urls", [](nb::handle d) { enrich_image_urls(d); }, nb::arg("d"));
  m.def(
      "_enrich_watchlist_data", [](nb::handle rows) { enrich_watchlist_data(rows); },
      nb::arg("rows"));
}

}  // namespace kanpr::server_app
