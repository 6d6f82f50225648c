// Statistics routes: history totals with uptime and requests served, and
// the dashboard's chart data.
#include <nanobind/stl/string.h>

#include "kanpr/pyfmt.hpp"
#include "routes.hpp"

namespace kanpr::server_app {
namespace {

// Serves the statistics routes on a pool thread, each refusing with kRecordsNoDatabase while no
// database is open. The totals add uptime and the request count to the database's statistics. The
// chart first checks that the period yields a representable cut-off date, then gathers hourly
// counts, the top plates and a success percentage.
constexpr int kTopPlates = 5;

nb::object stats(nb::args, nb::kwargs) {
  return off_loop([]() -> nb::object {
    nb::object db = database_or(kRecordsNoDatabase);
    nb::object out = db.attr("get_statistics")();
    out["uptime"] = uptime();
    out["requests_served"] = mod.attr("state").attr("request_count");
    return out;
  });
}

// The hourly chart's cut-off must be a representable date.
void check_period(nb::handle period) {
  try {
    nb::object datetime = import("datetime");
    nb::object span = datetime.attr("timedelta")(nb::arg("hours") = period);
    nb::object now = mod.attr("datetime").attr("now")();
    // PyNumber_Subtract returns a new reference, or null with the error set; only whether it
    // overflows matters, so the result is dropped at once.
    PyObject* cut_off = PyNumber_Subtract(now.ptr(), span.ptr());
    if (cut_off == nullptr) throw nb::python_error();
    Py_DECREF(cut_off);
  } catch (nb::python_error& e) {
    // Any failure other than overflow passes on unchanged.
    if (!e.matches(PyExc_OverflowError)) throw;
    refuse(kPeriodOutOfRange);
  }
}

nb::object stats_chart(nb::args args, nb::kwargs kw) {
  nb::object period = aio::argument(args, kw, 0, "period");
  return off_loop([period]() -> nb::object {
    nb::object db = database_or(kRecordsNoDatabase);
    check_period(period);
    nb::object hourly = db.attr("get_hourly_stats")(nb::arg("hours") = period);
    nb::object top = db.attr("get_top_plates")(nb::arg("limit") = kTopPlates);
    nb::object totals = db.attr("get_statistics")();
    nb::object total = totals["total_detections"], successful = totals["successful_detections"];
    nb::object rate = nb::int_(0);
    // With no detections the rate stays the integer 0, so there is no division by zero; for
    // example, 30 successful of 40 gives 75.0.
    if (nb::cast<long long>(total) > 0)
      rate = pyfmt::round(
          nb::float_(nb::cast<double>(successful) / nb::cast<double>(total) * 100.0), 1);
    nb::dict out;
    out["hourly"] = hourly;
    out["top_plates"] = top;
    out["success_rate"] = rate;
    return out;
  });
}

}  // namespace

void add_stats_routes(nb::handle app) {
  RouteOptions options{"Stats", nullptr, false};
  aio::EndpointSpec ep;
  ep.name = "stats";
  add_route(app, "get", "/api/stats", ep, options, &stats);
  // The same spec is reused, so "stats" takes no parameters and only the chart gains period, which
  // defaults to 24 hours.
  ep.name = "stats_chart";
  ep.params.push_back(param("period", builtin("int"), nb::int_(24)));
  add_route(app, "get", "/api/stats/chart", ep, options, &stats_chart);
}

}  // namespace kanpr::server_app
