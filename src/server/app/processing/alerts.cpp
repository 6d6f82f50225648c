// _fire_watchlist_alert: the live event of one watchlist hit, pushed to every
// open event stream (never to the server log or the console).
#include "kanpr/pyfmt.hpp"
#include "processing.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kAlertMessage = "WATCHLIST ALERT: {} [{}]";
constexpr const char* kAlertLevel = "alert";

void fire_watchlist_alert(nb::handle hit, nb::handle detection_id) {
  nb::object message =
      pyfmt::fill(kAlertMessage, escape_controls(hit["plate"]), escape_controls(hit["label"]));
  nb::dict event = make_log_entry(message, nb::str(kAlertLevel));
  event["alert"] = hit;
  event["detection_id"] = detection_id;
  push_to_subscribers(event);
}

}  // namespace

void register_alerts(nb::module_& m) {
  m.def("_fire_watchlist_alert", &fire_watchlist_alert, nb::arg("hit").none(),
        nb::arg("detection_id").none());
}

}  // namespace kanpr::server_app
