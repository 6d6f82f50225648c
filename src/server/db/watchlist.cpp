// Watchlist entries and the matching of detected plate texts against them.
#include <string>
#include <utility>
#include <vector>

#include "db.hpp"
#include "kanpr/turns.hpp"

namespace kanpr::server_db {
namespace {

// Only the listing needs an order (newest first); check_watchlist tests every entry, so its
// snapshot is read unordered.
constexpr const char* kSelectWatchlist = "SELECT * FROM watchlist ORDER BY created_at DESC";
constexpr const char* kSnapshotWatchlist = "SELECT * FROM watchlist";
constexpr const char* kInsertWatchlist =
    "INSERT INTO watchlist (plate, label, created_at) VALUES (?, ?, ?)";
constexpr const char* kDeleteWatchlist = "DELETE FROM watchlist WHERE id = ?";
constexpr const char* kEmptyPlate =
    "A watchlist plate needs at least one character besides blanks and hyphens";

// Case, blanks and hyphens never keep two plate texts apart.
nb::object matching_form(nb::handle plate) {
  // For example, " ab-12 c" becomes "AB12C", so "AB 12C" and "ab-12c" compare equal.
  return plate.attr("upper")().attr("replace")(" ", "").attr("replace")("-", "");
}

nb::object get_watchlist(const Database& self) {
  nb::object rows = with_conn(self, [](nb::handle conn) -> nb::object {
    return execute(conn, kSelectWatchlist).attr("fetchall")();
  });
  nb::list entries;
  for (nb::handle row : rows) entries.append(row_dict(row));
  return entries;
}

nb::object add_watchlist(const Database& self, nb::handle plate, nb::handle label) {
  // The stored plate keeps its inner blanks and hyphens (" ab 12 " is stored as "AB 12"); they are
  // dropped only in the matching form at each comparison.
  nb::object stored_plate = plate.attr("upper")().attr("strip")();
  nb::object stored_label = label.attr("strip")();
  // An entry with nothing to compare would never match anything.
  if (nb::len(matching_form(stored_plate)) == 0) {
    kanpr::raise(PyExc_ValueError, kEmptyPlate);
  }
  nb::tuple params = nb::make_tuple(stored_plate, stored_label, now_text());
  return with_conn(self, [&](nb::handle conn) -> nb::object {
    // The answer is the new row's id, which remove_watchlist takes.
    return execute_commit(conn, kInsertWatchlist, params).attr("lastrowid");
  });
}

nb::object remove_watchlist(const Database& self, nb::handle watchlist_id) {
  return with_conn(self, [&](nb::handle conn) -> nb::object {
    nb::object cursor = execute_commit(conn, kDeleteWatchlist, nb::make_tuple(watchlist_id));
    // An id that matches no row deletes nothing and answers False rather than raising.
    return nb::bool_(nb::cast<long long>(cursor.attr("rowcount")) > 0);
  });
}

nb::object check_watchlist(const Database& self, nb::handle plates) {
  nb::list matches;
  nb::object detected_texts = list_or_none(plates);
  // When list_or_none gives None for the plates, no entries are read and the answer is an empty
  // list.
  if (detected_texts.is_none()) return matches;
  nb::object rows = with_conn(self, [](nb::handle conn) -> nb::object {
    return execute(conn, kSnapshotWatchlist).attr("fetchall")();
  });
  // Each entry's matching form is computed once here, not once per detected text.
  std::vector<std::pair<nb::dict, nb::object>> entries;
  for (nb::handle row : rows) {
    nb::dict entry = row_dict(row);
    entries.emplace_back(entry, matching_form(entry["plate"]));
  }
  GilTurns turns;  // one call may check a whole history export
  for (nb::handle detected : detected_texts) {
    turns.step();
    nb::object form = matching_form(detected);
    // An empty reading would otherwise match every entry.
    if (nb::len(form) == 0) continue;
    for (const auto& [entry, entry_form] : entries) {
      // An entry with an empty form, such as a row written without add_watchlist's check, would be
      // contained in every reading, so it is skipped.
      if (nb::len(entry_form) == 0) continue;
      // A hit is equality or containment in either direction: the reading "AB12C" matches the
      // entry "B12", and the reading "B12" matches the entry "AB12C".
      if (!form.equal(entry_form) && !kanpr::contains(form, entry_form) &&
          !kanpr::contains(entry_form, form)) {
        continue;
      }
      nb::dict match;
      match["detected_plate"] = detected;
      match["watchlist_plate"] = entry["plate"];
      // Hits become alerts whose label is text; a row written without one has "".
      nb::object label = entry["label"];
      match["label"] = label.is_none() ? nb::str("") : label;
      match["watchlist_id"] = entry["id"];
      // One reading can give several matches, one for each entry it hits, and a repeated reading
      // repeats its matches.
      matches.append(match);
    }
  }
  return matches;
}

}  // namespace

void register_watchlist(DbClass& cls) {
  cls.def("get_watchlist", &get_watchlist);
  cls.def("add_watchlist", &add_watchlist, arg("plate"), arg("label") = "");
  cls.def("remove_watchlist", &remove_watchlist, arg("watchlist_id"));
  cls.def("check_watchlist", &check_watchlist, arg("plates"));
}

}  // namespace kanpr::server_db
