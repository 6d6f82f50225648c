// Storing, listing, fetching and deleting detections.
#include <string>

#include "db.hpp"
#include "kanpr/history_times.hpp"

namespace kanpr::server_db {
namespace {

// Thirteen placeholders, filled in order from the tuple built in add_detection. mmc_data is not
// set here; update_mmc_data fills it in later.
constexpr const char* kInsertDetection =
    "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, "
    "processing_time, detector_time, ocr_time, image_path, thumbnail_path, success, "
    "detection_confidences, source) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kSelectDetection = "SELECT * FROM detections WHERE id = ?";
constexpr const char* kDeleteDetection = "DELETE FROM detections WHERE id = ?";

nb::object add_detection(const Database& self, nb::handle plates, nb::handle confidences,
                         nb::handle bboxes, nb::handle processing_time, nb::handle detector_time,
                         nb::handle ocr_time, nb::handle image_path, nb::handle thumbnail_path,
                         nb::handle success, nb::handle detection_confidences, nb::handle source) {
  // Everything is encoded before the file is touched: a value JSON cannot
  // write stores nothing.
  nb::object timestamp = now_text();
  // len(plates) is stored alongside the JSON so statistics and search can filter on it without
  // decoding. For example, ["AB12", "CD34"] stores 2.
  nb::object num_plates = nb::int_(nb::len(plates));
  nb::object plates_json = json_dumps(plates);
  nb::object confidences_json = json_dumps(confidences);
  nb::object bboxes_json = json_dumps(bboxes);
  // Stored as 1 or 0 because get_statistics counts rows with success = 1 and success = 0.
  nb::object success_flag = nb::int_(truthy(success) ? 1 : 0);
  // Missing or empty confidences and source are stored as NULL instead of "[]" or "". row_to_dict
  // skips decoding such a column, and a search by source never matches them.
  nb::object det_conf_json =
      truthy(detection_confidences) ? json_dumps(detection_confidences) : nb::none();
  nb::object source_value = truthy(source) ? nb::borrow(source) : nb::none();
  nb::tuple params =
      nb::make_tuple(timestamp, num_plates, plates_json, confidences_json, bboxes_json,
                     processing_time, detector_time, ocr_time, image_path, thumbnail_path,
                     success_flag, det_conf_json, source_value);
  return with_conn(self, [&](nb::handle conn) -> nb::object {
    // lastrowid is the new row's id, which callers then pass to update_image_paths or
    // update_mmc_data. Inside run_in_transaction the row stays uncommitted until the outer work
    // returns.
    return execute_commit(conn, kInsertDetection, params).attr("lastrowid");
  });
}

nb::object get_history(const Database& self, nb::handle limit, nb::handle offset,
                       nb::handle date_from, nb::handle date_to) {
  Where where;
  // A bound that is None or empty adds no condition, so with neither bound given every row is
  // paged.
  add_time_range(where, date_from, date_to);
  nb::list records;
  for (nb::handle row : fetch_detection_page(self, where, limit, offset)) {
    records.append(row_to_dict(row));
  }
  return records;
}

nb::object get_detection(const Database& self, nb::handle detection_id) {
  return with_conn(self, [&](nb::handle conn) -> nb::object {
    nb::object row =
        execute(conn, kSelectDetection, nb::make_tuple(detection_id)).attr("fetchone")();
    // An unknown id gives None instead of raising.
    if (row.is_none()) return nb::none();
    return row_to_dict(row);
  });
}

nb::object delete_detection(const Database& self, nb::handle detection_id) {
  return with_conn(self, [&](nb::handle conn) -> nb::object {
    nb::object cursor = execute_commit(conn, kDeleteDetection, nb::make_tuple(detection_id));
    // rowcount is 1 when a row with that id existed and 0 otherwise, so the result tells whether
    // anything was deleted.
    return nb::bool_(nb::cast<long long>(cursor.attr("rowcount")) > 0);
  });
}

nb::object delete_detections(const Database& self, nb::handle ids) {
  nb::object values = list_or_none(ids);
  // None or an empty sequence returns 0 without opening a connection, so an empty "IN ()" is never
  // built.
  if (values.is_none()) return nb::int_(0);
  // One placeholder per id, with the list itself as the bound values. For example, three ids give
  // "IN (?,?,?)".
  std::string sql = "DELETE FROM detections WHERE id IN (" + placeholders(nb::len(values)) + ")";
  return with_conn(self, [&](nb::handle conn) -> nb::object {
    return execute_commit(conn, sql.c_str(), values).attr("rowcount");
  });
}

}  // namespace

void add_time_range(Where& where, nb::handle date_from, nb::handle date_to) {
  // Both bounds are inclusive and are compared as text against the stored isoformat timestamps.
  if (truthy(date_from))
    where.add("timestamp >= ?", history_time_bound(date_from, "date_from", false));
  if (truthy(date_to)) where.add("timestamp <= ?", history_time_bound(date_to, "date_to", true));
}

nb::object fetch_detection_page(const Database& db, Where& where, nb::handle limit,
                                nb::handle offset) {
  std::string sql = "SELECT * FROM detections";
  if (!where.text.empty()) sql += " WHERE " + where.text;
  // LIMIT and OFFSET are appended after the filter values so their placeholders come last. The
  // appends change the caller's Where, so one Where serves only one call.
  sql += " ORDER BY timestamp DESC LIMIT ? OFFSET ?";
  where.params.append(limit);
  where.params.append(offset);
  return with_conn(db, [&](nb::handle conn) -> nb::object {
    return execute(conn, sql.c_str(), where.params).attr("fetchall")();
  });
}

void register_detections(DbClass& cls) {
  cls.def("add_detection", &add_detection, arg("plates"), arg("confidences"), arg("bboxes"),
          arg("processing_time"), arg("detector_time"), arg("ocr_time"),
          arg("image_path") = nb::none(), arg("thumbnail_path") = nb::none(), arg("success") = true,
          arg("detection_confidences") = nb::none(), arg("source") = nb::none());
  cls.def("get_history", &get_history, arg("limit") = 100, arg("offset") = 0,
          arg("date_from") = nb::none(), arg("date_to") = nb::none());
  cls.def("get_detection", &get_detection, arg("detection_id"));
  cls.def("delete_detection", &delete_detection, arg("detection_id"));
  cls.def("delete_detections", &delete_detections, arg("ids"));
}

}  // namespace kanpr::server_db
