// The watchlist alerts of a detection: each match stored as an alert and
// logged; _fire_watchlist_alert makes its live event, pushed to every open
// event stream (never to the server log or the console).
#include "kanpr/pyfmt.hpp"
#include "processing.hpp"

namespace kanpr::server_app {
namespace {

// The live event's message shows only the plate and label, each with control characters escaped;
// the log line built in announce_alerts also shows the watchlist plate.
constexpr const char* kAlertMessage = "WATCHLIST ALERT: {} [{}]";
constexpr const char* kAlertLevel = "alert";
constexpr const char* kWatchlistAlert = "WATCHLIST ALERT: '{}' matches '{}' [{}]";

// Builds an "alert" level entry, then adds the whole hit and the detection id so a subscriber gets
// every stored field. It hands the entry only to push_to_subscribers.
void fire_watchlist_alert(nb::handle hit, nb::handle detection_id) {
  nb::object message =
      pyfmt::fill(kAlertMessage, escape_controls(hit["plate"]), escape_controls(hit["label"]));
  nb::dict event = make_log_entry(message, nb::str(kAlertLevel));
  event["alert"] = hit;
  event["detection_id"] = detection_id;
  push_to_subscribers(event);
}

// The confidence of the first plate read as `detected`.
nb::object confidence_of(const nb::list& plates, const nb::list& confidences, nb::handle detected) {
  // idx starts at 0, so a detected plate missing from plates takes the first confidence. With
  // plates ["AB1","CD2"] and confidences [0.9,0.8], "CD2" gives 0.8 and "ZZ9" gives 0.9; an index
  // past the end of confidences gives 0.
  size_t idx = 0;
  for (size_t i = 0; i < nb::len(plates); ++i)
    if (plates[i].equal(detected)) {
      idx = i;
      break;
    }
  return idx < nb::len(confidences) ? nb::object(confidences[idx]) : nb::object(nb::int_(0));
}

// A none detection id is stored as 0. The returned hit holds the new alert id next to the plates,
// label and confidence; announce_alerts and the live event read these keys.
nb::dict store_alert(nb::handle db, nb::handle match, nb::handle detected, nb::handle confidence,
                     nb::handle detection_id) {
  nb::object alert_id = db.attr("add_alert")(
      nb::arg("plate") = detected, nb::arg("label") = match["label"],
      nb::arg("detection_id") =
          detection_id.is_none() ? nb::object(nb::int_(0)) : nb::borrow(detection_id),
      nb::arg("confidence") = confidence);
  nb::dict hit;
  hit["alert_id"] = alert_id;
  hit["plate"] = detected;
  hit["watchlist_plate"] = match["watchlist_plate"];
  hit["label"] = match["label"];
  hit["confidence"] = confidence;
  return hit;
}

}  // namespace

// One alert is stored per match, in the order check_watchlist yields them; the hits returned are
// what announce_alerts takes.
nb::list store_alerts(nb::handle db, const nb::list& plates, const nb::list& confidences,
                      nb::handle detection_id) {
  nb::list hits;
  nb::object matches = db.attr("check_watchlist")(plates);
  for (nb::handle match : matches) {
    nb::object detected = match["detected_plate"];
    nb::object confidence = confidence_of(plates, confidences, detected);
    hits.append(store_alert(db, match, detected, confidence, detection_id));
  }
  return hits;
}

void announce_alerts(nb::handle hits, nb::handle detection_id) {
  for (nb::handle hit : hits) {
    log(pyfmt::fill(kWatchlistAlert, escape_controls(hit["plate"]),
                    escape_controls(hit["watchlist_plate"]), escape_controls(hit["label"])),
        "warning");
    // The event is fired through the module attribute, so whatever is bound as
    // _fire_watchlist_alert at call time runs.
    mod.attr("_fire_watchlist_alert")(hit, detection_id);
  }
}

void register_alerts(nb::module_& m) {
  m.def("_fire_watchlist_alert", &fire_watchlist_alert, nb::arg("hit").none(),
        nb::arg("detection_id").none());
}

}  // namespace kanpr::server_app
