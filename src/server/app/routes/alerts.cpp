// Alert routes: the newest alerts with the vehicle seen with their plate,
// the unread count, and marking every alert read.
#include <nanobind/stl/string.h>

#include "kanpr/truth.hpp"
#include "routes.hpp"

namespace kanpr::server_app {
namespace {

// Upper bound for the limit a caller asks for. The lower bound of 1 is applied in alerts_list, so
// a limit of 1000 becomes 500 and 0 or -5 becomes 1.
constexpr long long kMaxAlerts = 500;

// The make, model and colour recognised with the alert's plate in the
// detection that raised it. An alert whose plate is not among the
// detection's plates gets none.
void add_vehicle(nb::handle db, nb::handle alert) {
  // An alert with no detection_id, or whose detection the database no longer returns, keeps its
  // fields as they are.
  nb::object id = alert.attr("get")("detection_id");
  if (!truthy(id)) return;
  nb::object detection = db.attr("get_detection")(id);
  if (detection.is_none()) return;
  nb::object mmc = detection.attr("get")("mmc_data");
  // mmc_data may be stored as JSON text. json_or parses it and falls back to an empty dict on bad
  // JSON, and an empty or missing value also becomes an empty dict, so per_plate then defaults to
  // an empty list.
  mmc = truthy(mmc) ? json_or(mmc, nb::dict()) : nb::object(nb::dict());
  if (!nb::isinstance<nb::dict>(mmc)) return;
  nb::object per_plate = mmc.attr("get")("per_plate", nb::list());
  // The stored plates may also be JSON text. The plates and per_plate lists are parallel: the
  // entry at a plate's index holds that plate's vehicle.
  nb::object plates = json_or(detection.attr("get")("plates", nb::list()), nb::list());
  if (!nb::isinstance<nb::list>(plates) || !nb::isinstance<nb::list>(per_plate)) return;
  nb::object plate = alert.attr("get")("plate");
  // The first equal plate wins, so a plate listed twice takes the vehicle of its first position.
  Py_ssize_t index = -1;
  for (Py_ssize_t i = 0; i < (Py_ssize_t)nb::len(plates); ++i) {
    if (nb::borrow(plates[i]).equal(plate)) {
      index = i;
      break;
    }
  }
  // If the plate is not found, or per_plate is shorter than plates (plate at index 2 but only 2
  // entries), no vehicle is added.
  if (index < 0 || index >= (Py_ssize_t)nb::len(per_plate)) return;
  nb::object entry = per_plate[index];
  // An entry without a make counts as no recognition, so a colour or model is never copied on its
  // own.
  if (!nb::isinstance<nb::dict>(entry) || !truthy(entry.attr("get")("mmc_make"))) return;
  for (const char* key : {"mmc_color", "mmc_make", "mmc_model"})
    alert[key] = entry.attr("get")(key, "");
}

nb::object alerts_list(nb::args args, nb::kwargs kw) {
  nb::object limit = aio::argument(args, kw, 0, "limit");
  return off_loop([limit]() -> nb::object {
    nb::object db = database();
    if (db.is_none()) return nb::list();
    nb::object builtins = import("builtins");
    // Python's min and max compare the limit as a Python integer, so an arbitrarily large value
    // clamps to 500 without overflowing.
    nb::object clamped = builtins.attr("max")(builtins.attr("min")(limit, kMaxAlerts), 1);
    nb::object alerts = db.attr("get_alerts")(nb::arg("limit") = clamped);
    // Each alert dict is changed in place, with one detection lookup per alert that has an id.
    for (nb::handle alert : alerts) add_vehicle(db, alert);
    return alerts;
  });
}

nb::object single(const char* key, nb::object value) {
  nb::dict out;
  out[key] = value;
  return out;
}

nb::object alerts_count(nb::args, nb::kwargs) {
  return off_loop([]() -> nb::object {
    nb::object db = database();
    // Without a database the count is 0 rather than an error.
    return single("count", db.is_none()
                               ? nb::object(nb::int_(0))
                               : db.attr("get_alert_count")(nb::arg("unread_only") = true));
  });
}

nb::object alerts_mark_read(nb::args, nb::kwargs) {
  return off_loop([]() -> nb::object {
    nb::object db = database();
    // marked is whatever mark_alerts_read returns, or 0 when there is no database.
    return single("marked", db.is_none() ? nb::object(nb::int_(0)) : db.attr("mark_alerts_read")());
  });
}

}  // namespace

void add_alert_routes(nb::handle app) {
  RouteOptions options{"Watchlist", nullptr, false};
  aio::EndpointSpec list;
  list.name = "alerts_list";
  // limit defaults to 50 when the query omits it.
  list.params = {param("limit", builtin("int"), nb::int_(50))};
  add_route(app, "get", "/api/alerts", list, options, &alerts_list);
  aio::EndpointSpec count;
  count.name = "alerts_count";
  add_route(app, "get", "/api/alerts/count", count, options, &alerts_count);
  // The count spec is reused under a new name because both routes take no parameters.
  count.name = "alerts_mark_read";
  add_route(app, "post", "/api/alerts/read", count, options, &alerts_mark_read);
}

}  // namespace kanpr::server_app
