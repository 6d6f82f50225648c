// Shared declarations of the per-image processing and the engine and
// make/model/colour management.
#pragma once

#include "app.hpp"

namespace kanpr::server_app {

void register_mmc(nb::module_& m);            // _release_mmc, _init_mmc
void register_models(nb::module_& m);         // init_models
void register_usage(nb::module_& m);          // _query_mmc_usage
void register_ocr_cache(nb::module_& m);      // _ocr_cache_lock, _get_ocr_for_region
void register_images(nb::module_& m);         // _save_detection_images
void register_process_image(nb::module_& m);  // _clean_source, process_image
void register_alerts(nb::module_& m);         // _fire_watchlist_alert

}  // namespace kanpr::server_app
