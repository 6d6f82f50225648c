// Connection discipline and row conversion shared by every operation.
#include <array>
#include <vector>

#include "db.hpp"
#include "kanpr/quietly.hpp"
#include "kanpr/scope.hpp"

namespace kanpr::server_db {
namespace {

constexpr double kLockWaitSeconds = 30.0;
// In write-ahead mode, NORMAL syncs the journal at checkpoints instead of at
// every commit: a crash of the process loses nothing, the file stays
// consistent through a power cut, and a commit costs no disk flush.
constexpr const char* kSynchronous = "PRAGMA synchronous=NORMAL";
constexpr const char* kNoCheckpointOnClose = "SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE";
// A checkpoint that caught up lets the next writer start the journal over;
// the file is then cut back to this size instead of keeping its largest.
constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit=4194304";
// Any read: it is what maps the journal's shared index into a connection.
constexpr const char* kFirstRead = "PRAGMA schema_version";

// The transactions that run_in_transaction holds open on this thread, each
// with the object whose operations join it.
struct Joined {
  const Database* db;
  nb::handle conn;
};
thread_local std::vector<Joined> g_joined;

nb::handle joined_conn(const Database& db) {
  for (const Joined& j : g_joined)
    if (j.db == &db) return j.conn;
  return nb::handle();
}

bool is_joined(nb::handle conn) {
  for (const Joined& j : g_joined)
    if (j.conn.is(conn)) return true;
  return false;
}

constexpr std::array<const char*, 5> kJsonColumns{"plates", "confidences", "bboxes", "mmc_data",
                                                  "detection_confidences"};

}  // namespace

nb::object get_conn(nb::handle db_path) {
  nb::object sqlite3 = mod.attr("sqlite3");
  // A server storing every recognition must not drop one because another
  // writer held the lock a while: wait up to 30 s (the library waits 5 s).
  nb::object conn = sqlite3.attr("connect")(db_path, nb::arg("timeout") = kLockWaitSeconds);
  try {
    conn.attr("row_factory") = sqlite3.attr("Row");
    execute(conn, kSynchronous);
    execute(conn, kJournalSizeLimit);
    // Every operation opens and closes its own connection; without this the
    // last close of each would fold the journal into the file and flush it.
    // The journal is folded in as it grows instead (where the interpreter's
    // SQLite module offers the switch).
    nb::object no_checkpoint = nb::getattr(sqlite3, kNoCheckpointOnClose, nb::none());
    if (!no_checkpoint.is_none() && nb::hasattr(conn, "setconfig"))
      conn.attr("setconfig")(no_checkpoint, true);
  } catch (...) {
    kanpr::quietly([&] { conn.attr("close")(); });
    throw;
  }
  return conn;
}

// When the last connection to the file closes without folding the journal,
// the next one to open rebuilds the journal's shared index by reading the
// whole journal, and counts none of it as folded: no later checkpoint then
// lets a writer start the journal over, so it grows with every write and
// every open reads it all. One idle connection per object keeps the index
// alive. It is never used for a query from another thread (so it may be
// closed from any), and it folds the journal when it closes last.
nb::object open_keeper(nb::handle db_path) {
  nb::object conn = mod.attr("sqlite3").attr("connect")(
      db_path, nb::arg("timeout") = kLockWaitSeconds, nb::arg("check_same_thread") = false);
  try {
    execute(conn, kFirstRead).attr("fetchall")();
  } catch (...) {
    kanpr::quietly([&] { conn.attr("close")(); });
    throw;
  }
  return conn;
}

nb::object with_conn(const Database& db, const std::function<nb::object(nb::handle)>& fn) {
  // Inside run_in_transaction the work is part of its transaction, which
  // commits or rolls back as a whole.
  nb::handle joined = joined_conn(db);
  if (joined.is_valid()) return fn(joined);
  nb::object conn = get_conn(db.db_path);
  auto closer = closing(conn);
  try {
    nb::object result = fn(conn);
    conn.attr("commit")();
    return result;
  } catch (...) {
    kanpr::quietly([&] { conn.attr("rollback")(); });
    throw;
  }
}

nb::object execute(nb::handle conn, const char* sql, nb::handle params) {
  return conn.attr("execute")(sql, params);
}

nb::object execute(nb::handle conn, const char* sql) { return conn.attr("execute")(sql); }

nb::object execute_commit(nb::handle conn, const char* sql, nb::handle params) {
  nb::object cursor = execute(conn, sql, params);
  if (!is_joined(conn)) conn.attr("commit")();
  return cursor;
}

nb::object run_in_transaction(const Database& db, nb::handle work, nb::handle undo) {
  if (joined_conn(db).is_valid()) return work();
  nb::object conn = get_conn(db.db_path);
  auto closer = closing(conn);
  g_joined.push_back({&db, conn});
  auto leave = ScopeExit([] { g_joined.pop_back(); });
  try {
    nb::object result = work();
    conn.attr("commit")();
    return result;
  } catch (...) {
    // Before the rollback: until it, no other writer can take the ids this
    // transaction gave, nor write files under their names.
    if (!undo.is_none()) kanpr::quietly([&] { undo(); });
    kanpr::quietly([&] { conn.attr("rollback")(); });
    throw;
  }
}

nb::object now_text() { return mod.attr("datetime").attr("now")().attr("isoformat")(); }

nb::object json_dumps(nb::handle value) { return mod.attr("json").attr("dumps")(value); }

nb::object list_or_none(nb::handle value) {
  if (!truthy(value)) return nb::none();
  PyObject* list = PySequence_List(value.ptr());
  if (list == nullptr) throw nb::python_error();
  nb::object result = nb::steal(list);
  if (nb::len(result) == 0) return nb::none();
  return result;
}

std::string placeholders(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ",?";
  return text;
}

nb::dict row_dict(nb::handle row) {
  nb::dict record;
  nb::object keys = row.attr("keys")();
  size_t index = 0;
  for (nb::handle key : keys) record[key] = row[nb::int_(index++)];
  return record;
}

nb::object row_to_dict(nb::handle row) {
  nb::dict record = row_dict(row);
  nb::object json = mod.attr("json");
  for (const char* column : kJsonColumns) {
    nb::object value = record.attr("get")(column);
    if (!truthy(value)) continue;
    try {
      record[column] = json.attr("loads")(value);
    } catch (nb::python_error& err) {
      // Text that is not JSON, or a value the decoder does not take, stays as stored.
      if (!err.matches(json.attr("JSONDecodeError")) && !err.matches(PyExc_TypeError)) throw;
    }
  }
  return record;
}

}  // namespace kanpr::server_db
