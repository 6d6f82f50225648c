// History routes: the paged list, the search, one detection, and deleting
// one or several detections with their image files. Also the enrichment of
// stored detections with image addresses, timings and watchlist matches.
#include <nanobind/stl/string.h>

#include "kanpr/truth.hpp"
#include "routes.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kImagesPrefix = "/api/images/";
constexpr long long kMaxPage = 1000;
constexpr const char* kTimingPairs[][2] = {{"processing_time", "processing_sec"},
                                           {"detector_time", "detector_sec"},
                                           {"ocr_time", "ocr_sec"}};

nb::object images_folder() {
  nb::object results = mod.attr("state").attr("results_dir");
  if (results.is_none()) return results;
  return file_in(results, nb::str("images"));
}

bool exists(nb::handle folder, const std::string& name) {
  return file_exists(file_in(folder, nb::str(name.c_str())));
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
    d[pair[1]] = py_round(truthy(stored) ? stored : nb::object(nb::int_(0)), 3);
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

void enrich_watchlist_data(nb::handle rows) {
  nb::object db = database();
  if (db.is_none() || !truthy(rows)) return;
  for (nb::handle record : rows) {
    nb::object plates = plate_list(record);
    nb::list alerts;
    if (truthy(plates)) {
      for (nb::handle match : db.attr("check_watchlist")(plates)) {
        nb::dict item;
        item["plate"] = match["detected_plate"];
        item["label"] = match["label"];
        alerts.append(item);
      }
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
  return aio::then(aio::ready(nb::none()), [limit, offset](nb::object) {
    nb::object db = database_or(kRecordsNoDatabase);
    nb::object rows = db.attr("get_history")(nb::arg("limit") = page_limit(limit),
                                             nb::arg("offset") = page_offset(offset));
    return aio::value(enriched(rows));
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
  return aio::then(aio::ready(nb::none()), [values](nb::object) {
    nb::object db = database_or(kRecordsNoDatabase);
    nb::kwargs call;
    for (const SearchParam& p : kSearch) call[p.keyword] = values[p.keyword];
    call["limit"] = page_limit(values["limit"]);
    call["offset"] = page_offset(values["offset"]);
    nb::object source = clean_source(values["source"]);
    call["source"] = source.is_none() ? nb::object(nb::str("")) : source;
    return aio::value(enriched(db.attr("search_plates")(**call)));
  });
}

nb::object history_detail(nb::args args, nb::kwargs kw) {
  nb::object id = aio::argument(args, kw, 0, "detection_id");
  return aio::then(aio::ready(nb::none()), [id](nb::object) {
    nb::object db = database_or(kHistoryNoDatabase);
    if (!is_id(id)) refuse(kDetectionNotFound);
    nb::object row = db.attr("get_detection")(id);
    if (row.is_none()) refuse(kDetectionNotFound);
    mod.attr("_enrich_image_urls")(row);
    nb::list one;
    one.append(row);
    mod.attr("_enrich_watchlist_data")(one);
    return aio::value(row);
  });
}

nb::object deleted(nb::object value) {
  nb::dict out;
  out["deleted"] = value;
  return out;
}

nb::object history_delete(nb::args args, nb::kwargs kw) {
  nb::object id = aio::argument(args, kw, 0, "detection_id");
  return aio::then(aio::ready(nb::none()), [id](nb::object) {
    nb::object db = database_or(kHistoryNoDatabase);
    if (!is_id(id) || !truthy(db.attr("delete_detection")(id))) refuse(kDetectionNotFound);
    remove_detection_images(id);
    return aio::value(deleted(nb::bool_(true)));
  });
}

// The ids of a batch deletion: a non-empty list of ids (true, false and
// numbers with a fraction are none).
nb::list batch_ids(nb::handle body) {
  if (!nb::isinstance<nb::dict>(body)) refuse(kBadBatchDeleteIds);
  nb::object ids = body.attr("get")("ids");
  if (!nb::isinstance<nb::list>(ids) || nb::len(ids) == 0) refuse(kBadBatchDeleteIds);
  nb::list out;
  for (nb::handle id : ids) {
    if (!is_id(id)) refuse(kBadBatchDeleteIds);
    out.append(id);
  }
  return out;
}

nb::object history_batch_delete(nb::args args, nb::kwargs kw) {
  nb::object request = aio::argument(args, kw, 0, "request");
  return aio::then(aio::ready(nb::none()), [request](nb::object) {
    database_or(kHistoryNoDatabase);
    nb::handle json_error = PyExc_ValueError;  // not JSON, or not UTF-8
    nb::object body =
        aio::on_error(request.attr("json")(), json_error,
                      [](nb::python_error&) -> aio::Next { refuse(kBadBatchDeleteIds); });
    return aio::wait_for(aio::then(std::move(body), [](nb::object parsed) {
      nb::list ids = batch_ids(parsed);
      nb::object n = database_or(kHistoryNoDatabase).attr("delete_detections")(ids);
      for (nb::handle id : ids) remove_detection_images(id);
      return aio::value(deleted(n));
    }));
  });
}

}  // namespace

void remove_detection_images(nb::handle detection_id) {
  nb::object folder = images_folder();
  if (folder.is_none()) return;
  std::string stem = nb::cast<std::string>(nb::str(detection_id));
  for (const char* suffix : {"_full.jpg", "_thumb.jpg"})
    remove_file(file_in(folder, nb::str((stem + suffix).c_str())));
  nb::object os = import("os");
  if (!truthy(os.attr("path").attr("isdir")(folder))) return;
  // Crops are numbered with ASCII digits only: "7_crop_x.jpg" is no crop of 7.
  const std::string prefix = stem + "_crop_", suffix = ".jpg";
  for (nb::handle entry : os.attr("listdir")(folder)) {
    nb::str name = nb::borrow<nb::str>(entry);
    const Py_ssize_t n = nb::len(name) - Py_ssize_t(prefix.size() + suffix.size());
    if (n <= 0 || !truthy(name.attr("startswith")(prefix.c_str())) ||
        !truthy(name.attr("endswith")(suffix.c_str())))
      continue;
    const Py_ssize_t from = Py_ssize_t(prefix.size());  // the stem is ASCII digits
    nb::str number = nb::steal<nb::str>(PyUnicode_Substring(name.ptr(), from, from + n));
    if (!number.is_valid()) throw nb::python_error();
    if (truthy(number.attr("isascii")()) && truthy(number.attr("isdigit")()))
      remove_file(file_in(folder, name));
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
  add_route(app, "post", "/api/history/batch-delete", batch, options, &history_batch_delete);
}

void register_enrichment(nb::module_& m) {
  m.def("_enrich_image_urls", [](nb::handle d) { enrich_image_urls(d); }, nb::arg("d"));
  m.def(
      "_enrich_watchlist_data", [](nb::handle rows) { enrich_watchlist_data(rows); },
      nb::arg("rows"));
}

}  // namespace kanpr::server_app
