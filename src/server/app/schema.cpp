// The API schema records (pydantic models) that the routes declare and
// answer with, taken from the package's schema module at load.
#include "app.hpp"

namespace kanpr::server_app {

void register_schema(nb::module_& m) {
  bind_names(m, "kestrova_anpr.server.models_schema",
             {"ANPRResponse", "DetectionResult", "Base64ImageRequest", "HealthResponse",
              "ServerStats", "RegionsResponse", "BatchANPRResponse", "WatchlistItem"});
}

}  // namespace kanpr::server_app
