// Detection history database: one SQLite file with detections, watchlist and
// alerts, reached through the class ANPRDatabase.
#include <nanobind/nanobind.h>

#include "db.hpp"

namespace kanpr::server_db {
// Bound in NB_MODULE before any class method runs. Every helper reaches sqlite3, json, datetime,
// timedelta and Path through it.
ModuleRef mod;
}  // namespace kanpr::server_db

namespace nb = nanobind;

static constexpr const char* kModuleDoc = R"(The REST server's detection history: one SQLite file.

ANPRDatabase stores the detections with their plates and image files, the
watchlist and its alerts, and searches and counts them. Every call
opens its own connection and commits.)";

NB_MODULE(kestrova_anpr_server_db, m) {
  m.doc() = kModuleDoc;
  kanpr::server_db::mod.bind(m);
  m.attr("json") = kanpr::import("json");
  m.attr("sqlite3") = kanpr::import("sqlite3");
  nb::object datetime = kanpr::import("datetime");
  // Holds the datetime class, not the module, so now_text and get_hourly_stats call datetime.now()
  // directly. timedelta is likewise the class.
  m.attr("datetime") = datetime.attr("datetime");
  m.attr("timedelta") = datetime.attr("timedelta");
  m.attr("Path") = kanpr::import("pathlib").attr("Path");

  // register_schema supplies __init__, which creates the tables and the keeper connection. The
  // other registrations only add methods.
  kanpr::server_db::DbClass cls(m, "ANPRDatabase");
  kanpr::server_db::register_schema(cls);
  kanpr::server_db::register_detections(cls);
  kanpr::server_db::register_statistics(cls);
  kanpr::server_db::register_annotations(cls);
  kanpr::server_db::register_search(cls);
  kanpr::server_db::register_watchlist(cls);
  kanpr::server_db::register_alerts(cls);
}
