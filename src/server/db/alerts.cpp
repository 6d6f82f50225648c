// Alerts raised by watchlist hits: storing, listing, counting, marking read.
#include <string>

#include "db.hpp"

namespace kanpr::server_db {
namespace {

// is_read is not set here, so a new alert takes the table's default; the timestamp is the time of
// the call, from now_text.
constexpr const char* kInsertAlert =
    "INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, confidence) "
    "VALUES (?, ?, ?, ?, ?)";
constexpr const char* kSelectAlerts = "SELECT * FROM alerts ORDER BY timestamp DESC LIMIT ?";
constexpr const char* kCountUnread = "SELECT COUNT(*) as cnt FROM alerts WHERE is_read = 0";
constexpr const char* kCountAll = "SELECT COUNT(*) as cnt FROM alerts";
// Touching only unread rows makes rowcount the number newly marked, so a second call in a row
// returns 0.
constexpr const char* kMarkRead = "UPDATE alerts SET is_read = 1 WHERE is_read = 0";

// Inserts and commits on one connection, then returns the new row's id.
nb::object add_alert(const Database& self, nb::handle plate, nb::handle label,
                     nb::handle detection_id, nb::handle confidence) {
  nb::tuple params = nb::make_tuple(now_text(), plate, label, detection_id, confidence);
  return with_conn(self, [&](nb::handle conn) -> nb::object {
    return execute_commit(conn, kInsertAlert, params).attr("lastrowid");
  });
}

// Returns the newest alerts first, at most limit rows (50 by default), each row turned into a
// dict.
nb::object get_alerts(const Database& self, nb::handle limit) {
  nb::object rows = with_conn(self, [&](nb::handle conn) -> nb::object {
    return execute(conn, kSelectAlerts, nb::make_tuple(limit)).attr("fetchall")();
  });
  nb::list alerts;
  for (nb::handle row : rows) alerts.append(row_dict(row));
  return alerts;
}

nb::object get_alert_count(const Database& self, nb::handle unread_only) {
  // unread_only defaults to True, so a bare call counts only unread alerts; "cnt" is read by its
  // alias.
  const char* sql = truthy(unread_only) ? kCountUnread : kCountAll;
  return with_conn(self, [&](nb::handle conn) -> nb::object {
    return execute(conn, sql).attr("fetchone")()["cnt"];
  });
}

nb::object mark_alerts_read(const Database& self) {
  return with_conn(self, [](nb::handle conn) -> nb::object {
    return execute_commit(conn, kMarkRead, nb::tuple()).attr("rowcount");
  });
}

// Groups alerts by detection_id, with one placeholder per id. Detections without alerts are
// absent: ids [3, 5] with two alerts on 3 give {3: [a, b]}.
nb::object get_alerts_for_detections(const Database& self, nb::handle detection_ids) {
  nb::dict by_detection;
  nb::object ids = list_or_none(detection_ids);
  // When list_or_none yields None, no query runs and the result is empty.
  if (ids.is_none()) return by_detection;
  std::string sql =
      "SELECT * FROM alerts WHERE detection_id IN (" + placeholders(nb::len(ids)) + ")";
  nb::object rows = with_conn(self, [&](nb::handle conn) -> nb::object {
    return execute(conn, sql.c_str(), ids).attr("fetchall")();
  });
  for (nb::handle row : rows) {
    nb::dict alert = row_dict(row);
    // setdefault creates the list on a detection's first alert and reuses it after that.
    by_detection.attr("setdefault")(alert["detection_id"], nb::list()).attr("append")(alert);
  }
  return by_detection;
}

}  // namespace

void register_alerts(DbClass& cls) {
  cls.def("add_alert", &add_alert, arg("plate"), arg("label"), arg("detection_id"),
          arg("confidence"));
  cls.def("get_alerts", &get_alerts, arg("limit") = 50);
  cls.def("get_alert_count", &get_alert_count, arg("unread_only") = true);
  cls.def("mark_alerts_read", &mark_alerts_read);
  cls.def("get_alerts_for_detections", &get_alerts_for_detections, arg("detection_ids"));
}

}  // namespace kanpr::server_db
