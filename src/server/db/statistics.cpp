// Totals, hourly counts and the most frequent plates of the history.
#include <algorithm>
#include <utility>
#include <vector>

#include "db.hpp"
#include "kanpr/pyfmt.hpp"

namespace kanpr::server_db {
namespace {

// A row with success 1 and no plates counts as failed, so successful plus failed equals total
// whenever success is 0 or 1. On an empty table COUNT gives 0 but the SUMs and AVG give NULL,
// which zero_if_none and the avg check turn into 0.
constexpr const char* kStatistics =
    "SELECT\n"
    "COUNT(*) as total,\n"
    "SUM(CASE WHEN success = 1 AND num_plates > 0 THEN 1 ELSE 0 END) as successful,\n"
    "SUM(CASE WHEN success = 0 OR num_plates = 0 THEN 1 ELSE 0 END) as failed,\n"
    "SUM(num_plates) as total_plates,\n"
    "AVG(processing_time) as avg_time\n"
    "FROM detections";
// strftime keeps the date and hour and zeroes minutes and seconds, so the rows of one hour form
// one group. Hours with no detections are absent rather than reported as 0.
constexpr const char* kHourly =
    "SELECT\n"
    "strftime('%Y-%m-%dT%H:00:00', timestamp) as hour,\n"
    "COUNT(*) as count,\n"
    "SUM(num_plates) as plates\n"
    "FROM detections\n"
    "WHERE timestamp >= ?\n"
    "GROUP BY hour\n"
    "ORDER BY hour";
// Only the 500 newest rows with plates are counted, so the ranking reflects recent history rather
// than the whole file.
constexpr const char* kTopPlates =
    "SELECT plates FROM detections WHERE num_plates > 0 ORDER BY timestamp DESC LIMIT 500";
constexpr const char* kHoursOutOfRange = "hours is out of range: {!r}";
constexpr const char* kNegativeLimit = "limit must not be negative: {!r}";

nb::object zero_if_none(nb::handle value) {
  return value.is_none() ? nb::object(nb::int_(0)) : nb::borrow(value);
}

nb::object get_statistics(const Database& self) {
  nb::object row = with_conn(self, [](nb::handle conn) -> nb::object {
    return execute(conn, kStatistics).attr("fetchone")();
  });
  nb::dict stats;
  stats["total_detections"] = zero_if_none(row["total"]);
  stats["successful_detections"] = zero_if_none(row["successful"]);
  stats["failed_detections"] = zero_if_none(row["failed"]);
  stats["total_plates_found"] = zero_if_none(row["total_plates"]);
  nb::object avg = row["avg_time"];
  // An average of NULL or 0 is reported as 0; any other value is rounded to 4 decimal places.
  if (avg.is_none() || !truthy(avg)) {
    stats["avg_processing_sec"] = 0;
  } else {
    stats["avg_processing_sec"] = pyfmt::round(avg, 4);
  }
  return stats;
}

nb::object get_hourly_stats(const Database& self, nb::handle hours) {
  nb::object since;
  try {
    // A value of hours too large for datetime raises OverflowError in the timedelta or the
    // subtraction, and it is reported as ValueError. A negative value puts since in the future, so
    // no rows match.
    nb::object window = mod.attr("timedelta")(nb::arg("hours") = hours);
    since = (mod.attr("datetime").attr("now")().attr("__sub__")(window)).attr("isoformat")();
  } catch (nb::python_error& err) {
    if (!err.matches(PyExc_OverflowError)) throw;
    kanpr::raise(PyExc_ValueError, pyfmt::fill(kHoursOutOfRange, hours));
  }
  nb::object rows = with_conn(self, [&](nb::handle conn) -> nb::object {
    return execute(conn, kHourly, nb::make_tuple(since)).attr("fetchall")();
  });
  nb::list counts;
  for (nb::handle row : rows) counts.append(row_dict(row));
  return counts;
}

// Adds one row's plate texts to `counts`. A row that is not a JSON list of
// texts stops counting at the first value it cannot take.
void count_row(nb::handle text, nb::dict& counts) {
  nb::object json = mod.attr("json");
  try {
    nb::object plates = json.attr("loads")(text);
    for (nb::handle plate : plates) {
      // Each plate text is a dict key counted by one. An element that cannot be hashed, such as a
      // nested list, raises TypeError; the plates before it in the row stay counted.
      nb::object seen = counts.attr("get")(plate, 0);
      counts[plate] = seen.attr("__add__")(1);
    }
  } catch (nb::python_error& err) {
    // A NULL plates column reaches json.loads as None and raises TypeError. A JSON value that
    // cannot be iterated does too. Either way the row is skipped.
    if (!err.matches(json.attr("JSONDecodeError")) && !err.matches(PyExc_TypeError)) throw;
  }
}

nb::object get_top_plates(const Database& self, nb::handle limit) {
  // limit must be integer-like: a float raises TypeError. With no exception given,
  // PyNumber_AsSsize_t clips an oversized value to PY_SSIZE_T_MIN or PY_SSIZE_T_MAX, so a huge
  // negative limit is still refused and a huge positive one returns every plate.
  PyObject* index = PyNumber_Index(limit.ptr());
  if (index == nullptr) throw nb::python_error();
  Py_ssize_t wanted = PyNumber_AsSsize_t(nb::steal(index).ptr(), nullptr);
  if (wanted < 0) {
    kanpr::raise(PyExc_ValueError, pyfmt::fill(kNegativeLimit, limit));
  }
  nb::object rows = with_conn(self, [](nb::handle conn) -> nb::object {
    return execute(conn, kTopPlates).attr("fetchall")();
  });
  nb::dict counts;  // keeps the order in which each plate was first met
  for (nb::handle row : rows) count_row(row[nb::int_(0)], counts);

  std::vector<std::pair<nb::object, long long>> pairs;
  for (auto [plate, count] : counts) {
    pairs.emplace_back(nb::borrow(plate), nb::cast<long long>(count));
  }
  // Stable: equal counts keep the newest-first order of their first sighting.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  nb::list top;
  for (const auto& [plate, count] : pairs) {
    // The list stops once it holds wanted entries; limit 0 gives an empty list.
    if (static_cast<Py_ssize_t>(nb::len(top)) >= wanted) break;
    nb::dict entry;
    entry["plate"] = plate;
    entry["count"] = count;
    top.append(entry);
  }
  return top;
}

}  // namespace

void register_statistics(DbClass& cls) {
  cls.def("get_statistics", &get_statistics);
  cls.def("get_hourly_stats", &get_hourly_stats, arg("hours") = 24);
  cls.def("get_top_plates", &get_top_plates, arg("limit") = 5);
}

}  // namespace kanpr::server_db
