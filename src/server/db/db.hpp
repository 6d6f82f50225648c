// Shared declarations of the detection history database module.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <string>

#include "kanpr/py.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_db {
namespace nb = nanobind;

// The module's own globals (`sqlite3`, `json`, `datetime`, ...), looked up on
// every use so that callers and tests can replace them.
extern ModuleRef mod;

// The history database object: the path of its file, and one idle
// connection held for the object's life (see open_keeper).
struct Database {
  nb::object db_path;
  nb::object keeper;
};

using DbClass = nb::class_<Database>;

// A new connection whose rows read by column name as well as by position.
nb::object get_conn(nb::handle db_path);

// An idle connection that keeps the journal's shared index alive between the
// operations' own short-lived connections.
nb::object open_keeper(nb::handle db_path);

// Runs `fn` on a fresh connection that is committed when `fn` returns and
// rolled back when it raises; the connection is always closed.
nb::object with_conn(const Database& db, const std::function<nb::object(nb::handle)>& fn);

// Runs work() with every operation of `db` on this thread in one transaction
// on one connection: committed when work returns, rolled back when it or the
// commit fails, after undo() (when not None) has run. A call inside another
// one of the same object is part of the outer transaction.
nb::object run_in_transaction(const Database& db, nb::handle work, nb::handle undo);

// conn.execute(sql, params)
nb::object execute(nb::handle conn, const char* sql, nb::handle params);
nb::object execute(nb::handle conn, const char* sql);
// Runs a change, commits it (unless it is part of run_in_transaction's
// transaction) and returns the cursor (for lastrowid/rowcount).
nb::object execute_commit(nb::handle conn, const char* sql, nb::handle params);

// Local wall-clock time as datetime.isoformat() writes it.
nb::object now_text();
nb::object json_dumps(nb::handle value);

// Column map of any row, in column order.
nb::dict row_dict(nb::handle row);
// A `detections` row as a record, its JSON-text columns decoded.
nb::object row_to_dict(nb::handle row);
using kanpr::truthy;
// list(value), or none for a false value (none, empty list).
nb::object list_or_none(nb::handle value);
// A "?,?,?" placeholder list for `count` values.
std::string placeholders(size_t count);

// Conditions of a WHERE clause joined by AND, with their bound values.
struct Where {
  std::string text;
  nb::list params;
  void add(const std::string& condition) { text += (text.empty() ? "" : " AND ") + condition; }
  void add(const std::string& condition, nb::handle param) {
    add(condition);
    params.append(param);
  }
};

// The time range of a listing or search: either bound may be absent (none or
// empty). Raises ValueError for a bound that is no ISO 8601 date or date-time.
void add_time_range(Where& where, nb::handle date_from, nb::handle date_to);

// One page of `detections` rows matching `where`, newest first.
nb::object fetch_detection_page(const Database& db, Where& where, nb::handle limit,
                                nb::handle offset);

void register_schema(DbClass& cls);
void register_detections(DbClass& cls);
void register_annotations(DbClass& cls);
void register_statistics(DbClass& cls);
void register_search(DbClass& cls);
void register_watchlist(DbClass& cls);
void register_alerts(DbClass& cls);

}  // namespace kanpr::server_db
