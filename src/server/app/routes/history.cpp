// History routes: the paged list, the search, one detection, and deleting
// one or several detections with their image files.
#include <nanobind/stl/string.h>

#include <cmath>

#include "kanpr/history_times.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"
#include "kanpr/turns.hpp"
#include "routes.hpp"

namespace kanpr::server_app {
namespace {

constexpr long long kMaxPage = 1000;
// The most ids one batch deletion takes: a request holds the database and
// the results folder only so long.
constexpr size_t kMaxBatchDeleteIds = 10000;
// The longest text the search matches plates or make/model/colour fields
// with: far beyond any plate or make, and far below what SQLite's LIKE takes.
constexpr size_t kMaxSearchText = 200;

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
  bool text;  // matched as a text, so kMaxSearchText applies
};
constexpr SearchParam kSearch[] = {{"q", "str", "query", true},
                                   {"date_from", "optional", "date_from"},
                                   {"date_to", "optional", "date_to"},
                                   {"min_confidence", "float", "min_confidence"},
                                   {"mmc_make", "str", "mmc_make", true},
                                   {"mmc_model", "str", "mmc_model", true},
                                   {"mmc_color", "str", "mmc_color", true},
                                   {"mmc_type", "str", "mmc_type", true},
                                   {"mmc_nation", "str", "mmc_nation", true},
                                   {"mmc_side", "str", "mmc_side", true},
                                   {"limit", "int", "limit"},
                                   {"offset", "int", "offset"},
                                   {"source", "str", "source"}};

// Refuses a search text past kMaxSearchText, a number that is not finite
// (no row compares with NaN as a bound should) and a date that is no ISO
// 8601 date or date-time, before the database is asked.
void check_search(nb::dict values) {
  for (const SearchParam& p : kSearch) {
    nb::object value = values[p.keyword];
    if (p.text && nb::len(value) > kMaxSearchText) refuse(kSearchTextTooLong);
    if (PyFloat_Check(value.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(value.ptr())))
      http_error(kNotFiniteParameter.status, pyfmt::fill(kNotFiniteParameter.detail, p.name));
  }
  for (const char* name : {"date_from", "date_to"}) {
    nb::object value = values[name];
    if (!truthy(value)) continue;
    try {
      history_time_bound(value, name, false);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      http_error(400, nb::str(e.value()));
    }
  }
}

nb::object history_search(nb::args args, nb::kwargs kw) {
  nb::dict values;
  size_t i = 0;
  for (const SearchParam& p : kSearch) values[p.keyword] = aio::argument(args, kw, i++, p.name);
  check_search(values);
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
  nb::object os = import("os");
  if (folder.is_none() || !truthy(os.attr("path").attr("isdir")(folder))) return;
  nb::set stems;
  for (nb::handle id : ids) stems.add(nb::str(id));
  GilTurns turns;
  for (nb::handle name : os.attr("listdir")(folder)) {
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
    if (ours) remove_file(file_in(folder, name));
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

}  // namespace kanpr::server_app
