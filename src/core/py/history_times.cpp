/*
 * Turns a history bound given as text into a plain local date-time string, or raises ValueError
 * with kBadHistoryTime naming the argument. A bare date is first checked against the calendar; it
 * comes back as it is for a lower bound, or with the day's last microsecond added for an upper
 * one. A date-time must use 'T' or a space, an accepted time form and an accepted zone; one with a
 * zone is converted to local time and its zone dropped.
 */
#include "kanpr/history_times.hpp"

#include <string>

#include "kanpr/py.hpp"
#include "kanpr/pyfmt.hpp"

namespace kanpr {
namespace {

constexpr size_t kDateLength = 10;  // YYYY-MM-DD
constexpr const char* kEndOfDay = "T23:59:59.999999";

bool digits(const std::string& s, size_t at, size_t count) {
  if (at + count > s.size()) return false;
  for (size_t i = at; i < at + count; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

bool is_date(const std::string& s) {
  return s.size() >= kDateLength && digits(s, 0, 4) && s[4] == '-' && digits(s, 5, 2) &&
         s[7] == '-' && digits(s, 8, 2);
}

// Where the zone begins in a date-time "DATE?HH:MM[:SS[.f{1,6}]]ZONE", or
// npos when the time part does not have that form.
size_t zone_start(const std::string& s) {
  // The time begins at index 11, after the date and its separator. 'HH:MM' ends at 16, ':SS' moves
  // the end to 19, and a fraction of n digits moves it to 20 + n.
  size_t at = kDateLength + 1;
  if (!digits(s, at, 2) || s.size() < at + 5 || s[at + 2] != ':' || !digits(s, at + 3, 2))
    return std::string::npos;
  at += 5;
  if (at < s.size() && s[at] == ':') {
    if (!digits(s, at + 1, 2)) return std::string::npos;
    at += 3;
    if (at < s.size() && s[at] == '.') {
      size_t fraction = 0;
      while (digits(s, at + 1 + fraction, 1)) ++fraction;
      // A bare dot and more than six digits are both refused.
      if (fraction == 0 || fraction > 6) return std::string::npos;
      at += 1 + fraction;
    }
  }
  return at;
}

// "", "Z", "+HH:MM" or "+HHMM" (or with a minus).
bool is_zone(const std::string& zone) {
  if (zone.empty() || zone == "Z") return true;
  if (zone[0] != '+' && zone[0] != '-') return false;
  // Only the shape is checked here: an hour such as 99 passes, and fromisoformat then rejects it.
  if (zone.size() == 6) return digits(zone, 1, 2) && zone[3] == ':' && digits(zone, 4, 2);
  return zone.size() == 5 && digits(zone, 1, 4);
}

[[noreturn]] void refuse(const char* name) {
  raise(PyExc_ValueError, pyfmt::fill(kBadHistoryTime, nb::str(name)));
}

}  // namespace

nb::object history_time_bound(nb::handle value, const char* name, bool upper) {
  if (!nb::isinstance<nb::str>(value)) refuse(name);
  std::string s = nb::cast<std::string>(value);
  if (!is_date(s)) refuse(name);
  nb::object datetime = import("datetime");
  try {
    if (s.size() == kDateLength) {
      datetime.attr("date").attr("fromisoformat")(s);  // the calendar check
      // Appending kEndOfDay makes an upper bound of a bare date take in the whole day.
      return upper ? nb::object(nb::str((s + kEndOfDay).c_str())) : nb::borrow(value);
    }
    if (s[kDateLength] != 'T' && s[kDateLength] != ' ') refuse(name);
    const size_t zone = zone_start(s);
    if (zone == std::string::npos || !is_zone(s.substr(zone))) refuse(name);
    // A space separator is rewritten, so every string returned uses 'T'.
    s[kDateLength] = 'T';
    nb::object when = datetime.attr("datetime").attr("fromisoformat")(s);
    // With no zone, fromisoformat serves only as the check, and the text is returned as written.
    if (zone == s.size()) return nb::str(s.c_str());
    // astimezone() with no argument converts to the system's local zone; dropping tzinfo then
    // leaves a naive local time.
    return when.attr("astimezone")()
        .attr("replace")(nb::arg("tzinfo") = nb::none())
        .attr("isoformat")();
  } catch (nb::python_error& e) {
    // Out of the calendar, or beyond the last representable time once converted.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
  }
  // This line is reached after a caught ValueError or OverflowError, including those raised by
  // refuse inside the try, so the message stays the same.
  refuse(name);
}

}  // namespace kanpr
