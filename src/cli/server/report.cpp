// What the status, health and make/model/colour reports print alike.
#include "kanpr/pyfmt.hpp"
#include "server/server.hpp"

namespace kanpr::cli {

std::string uptime_text(nb::handle seconds) {
  // The comparisons and divisions run on the Python values. For example, 45 gives "45s", 150 gives
  // "2m" and 7200 gives "2.0h".
  if (seconds < nb::int_(60)) return pyfmt::format(seconds, ".0f") + "s";
  if (seconds < nb::int_(3600)) return pyfmt::format(seconds / nb::int_(60), ".0f") + "m";
  return pyfmt::format(seconds / nb::int_(3600), ".1f") + "h";
}

void say_report_lines(nb::handle answer, std::span<const ReportLine> lines) {
  for (const ReportLine& line : lines) {
    // Counters fall back to 0 so they read as numbers; other fields fall back to "?".
    nb::object absent = line.counter ? nb::object(nb::int_(0)) : nb::object(nb::str("?"));
    say(line.label, shown(get(answer, line.key, absent)));
  }
}

bool mmc_available(nb::handle health) {
  // mmc_enabled is consulted only when mmc_available is absent; if both are absent the answer is
  // false.
  nb::object fallback_value = get(health, "mmc_enabled", nb::bool_(false));
  return truthy(get(health, "mmc_available", fallback_value));
}

nb::str quota_text(const char* pattern, nb::handle status) {
  nb::object zero = nb::int_(0);
  // Fills the pattern's three slots in order: calls today, daily limit and calls remaining.
  return pyfmt::fill(pattern, get(status, "mmc_calls_today", zero),
                     get(status, "mmc_daily_limit", zero), get(status, "mmc_remaining", zero));
}

}  // namespace kanpr::cli
