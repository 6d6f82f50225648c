// The bounds of a date filter on the detection history, whose times are the
// server's local wall-clock time as datetime.isoformat() writes it and are
// compared as text.
#pragma once

#include <nanobind/nanobind.h>

namespace kanpr {
namespace nb = nanobind;

// Filled with the parameter's name.
inline constexpr const char* kBadHistoryTime =
    "{} must be an ISO 8601 date or date-time: YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS[.ffffff]] "
    "(a space may stand for the T), optionally followed by Z or an offset such as +05:00";

// The text to compare the stored times with for `value` as the lower bound
// (`upper` false) or the upper bound of a range, both inclusive. A bare date
// as the upper bound takes in that whole day; a space between date and time
// reads as the T; a time with Z or an offset is converted to the local zone.
// A date-time without an offset, T-separated, is used as given. Raises
// ValueError (kBadHistoryTime with `name`) for any other text.
nb::object history_time_bound(nb::handle value, const char* name, bool upper);

}  // namespace kanpr
