// Construction, schema creation and migration of the history file.
#include "db.hpp"
#include "kanpr/private_files.hpp"
#include "kanpr/pyfmt.hpp"

namespace kanpr::server_db {
namespace {

constexpr const char* kCreateDetections =
    "CREATE TABLE IF NOT EXISTS detections ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "timestamp TEXT NOT NULL, "
    "num_plates INTEGER DEFAULT 0, "
    "plates TEXT, "
    "confidences TEXT, "
    "bboxes TEXT, "
    "processing_time REAL, "
    "detector_time REAL, "
    "ocr_time REAL, "
    "image_path TEXT, "
    "thumbnail_path TEXT, "
    "success INTEGER DEFAULT 1)";
constexpr const char* kIndexDetections =
    "CREATE INDEX IF NOT EXISTS idx_timestamp ON detections(timestamp DESC)";
constexpr const char* kCreateWatchlist =
    "CREATE TABLE IF NOT EXISTS watchlist ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "plate TEXT NOT NULL, "
    "label TEXT DEFAULT '', "
    "note TEXT DEFAULT '', "
    "created_at TEXT NOT NULL)";
constexpr const char* kCreateAlerts =
    "CREATE TABLE IF NOT EXISTS alerts ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "timestamp TEXT NOT NULL, "
    "plate TEXT NOT NULL, "
    "watchlist_label TEXT DEFAULT '', "
    "note TEXT DEFAULT '', "
    "detection_id INTEGER, "
    "confidence REAL, "
    "FOREIGN KEY (detection_id) REFERENCES detections(id))";
constexpr const char* kIndexAlerts =
    "CREATE INDEX IF NOT EXISTS idx_alerts_ts ON alerts(timestamp DESC)";

// Columns that files written by earlier schemas lack.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* alter;
};

constexpr AddedColumn kDetectionColumns[] = {
    {"detections", "mmc_data", "ALTER TABLE detections ADD COLUMN mmc_data TEXT"},
    {"detections", "detection_confidences",
     "ALTER TABLE detections ADD COLUMN detection_confidences TEXT"},
    {"detections", "source", "ALTER TABLE detections ADD COLUMN source TEXT"},
};
constexpr AddedColumn kWatchlistNote = {"watchlist", "note",
                                        "ALTER TABLE watchlist ADD COLUMN note TEXT DEFAULT ''"};
constexpr AddedColumn kAlertColumns[] = {
    {"alerts", "note", "ALTER TABLE alerts ADD COLUMN note TEXT DEFAULT ''"},
    {"alerts", "is_read", "ALTER TABLE alerts ADD COLUMN is_read INTEGER DEFAULT 0"},
};

constexpr const char* kJournalMode = "PRAGMA journal_mode=WAL";
constexpr const char* kJournalSuffixes[] = {"-wal", "-shm", "-journal"};

bool has_column(nb::handle conn, const char* table, const char* column) {
  nb::object rows =
      execute(conn, pyfmt::fill("PRAGMA table_info({})", table).c_str()).attr("fetchall")();
  for (nb::handle row : rows) {
    if (row["name"].equal(nb::str(column))) return true;
  }
  return false;
}

// Only "the column is already there" is expected here; any other failure
// (a lock held too long, a read-only file) must fail the construction, or
// every later insert would fail on the missing column.
void add_column(nb::handle conn, const AddedColumn& added) {
  try {
    execute(conn, added.alter);
  } catch (nb::python_error& err) {
    if (!err.matches(mod.attr("sqlite3").attr("OperationalError"))) throw;
    if (!has_column(conn, added.table, added.column)) throw;
  }
}

// The history is the owner's alone. SQLite gives its journal files the mode
// of the database file, so a file created owner-only here keeps them so;
// files left readable by an earlier run are narrowed.
void make_private(nb::handle path) {
  private_file(path);
  for (const char* suffix : kJournalSuffixes)
    tighten_mode(nb::str(path) + nb::str(suffix), kOwnerOnlyFile);
}

void init_schema(nb::handle db_path) {
  Database db{nb::borrow(db_path)};
  with_conn(db, [](nb::handle conn) -> nb::object {
    // Write-ahead journal: readers never block the writer, nor it them. The
    // mode stays with the file; setting it again is harmless.
    execute(conn, kJournalMode);
    execute(conn, kCreateDetections);
    execute(conn, kIndexDetections);
    for (const AddedColumn& added : kDetectionColumns) add_column(conn, added);
    execute(conn, kCreateWatchlist);
    add_column(conn, kWatchlistNote);
    execute(conn, kCreateAlerts);
    for (const AddedColumn& added : kAlertColumns) add_column(conn, added);
    execute(conn, kIndexAlerts);
    conn.attr("commit")();
    return nb::none();
  });
}

}  // namespace

void register_schema(DbClass& cls) {
  cls.def(
      "__init__",
      [](Database* self, nb::handle db_path) {
        nb::object path = mod.attr("Path")(db_path);
        path.attr("parent").attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
        make_private(path);
        init_schema(path);
        new (self) Database{path, open_keeper(path)};
      },
      arg("db_path"));
  cls.def_rw("db_path", &Database::db_path);
  cls.def("_get_conn", [](const Database& self) { return get_conn(self.db_path); });
  cls.def("_init_schema", [](const Database& self) { init_schema(self.db_path); });
  cls.def("_in_transaction", &run_in_transaction, arg("work"), arg("undo") = nb::none());
  cls.def_static("_row_to_dict", &row_to_dict, arg("row"));
}

}  // namespace kanpr::server_db
