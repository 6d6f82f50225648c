// The recognition and records routes, family by family in the order of the
// route table: single-image, image-address and batch recognition, plain and
// then again with make/model/colour; statistics, history, watchlist, alerts.
#include "routes.hpp"

namespace kanpr::server_app {

void add_detection_routes(nb::handle app) {
  for (bool mmc : {false, true}) {
    add_single_image_routes(app, mmc);
    add_url_route(app, mmc);
    add_batch_route(app, mmc);
  }
  add_stats_routes(app);
  add_history_routes(app);
  add_watchlist_routes(app);
  add_alert_routes(app);
}

void register_detection_routes(nb::module_& m) {
  m.def("_add_detection_routes", [](nb::handle app) { add_detection_routes(app); }, nb::arg("app"));
}

}  // namespace kanpr::server_app
