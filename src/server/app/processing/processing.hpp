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

// Recognitions the worker pool (`executor`) runs at a time: the engines the
// server builds are sized for them (kanpr::cpus::ConcurrentRuns). 1 without a
// pool.
int pool_workers();

// The steps of process_image kept beside the behaviour they belong to.

// The make/model/colour back-end one recognition runs with (none when
// `use_mmc` is false or it cannot run) and, when it cannot, the reason the
// result's "mmc_error" gives.
struct MmcChoice {
  nb::object backend;
  const char* skipped;
};
MmcChoice mmc_for_request(nb::handle state, nb::handle use_mmc);
// The usage figures of a result (calls, limit, timings, request id, error).
nb::dict usage_figures(nb::handle result);
// Stores the figures and each plate's "mmc_*" keys with the detection.
void store_mmc_data(nb::handle db, nb::handle detection_id, const nb::dict& usage,
                    nb::handle detections);
// Keeps the result's usage figures in the state, warns from 90 % of the daily
// limit and answers the " [MMC: calls/limit]" tag of the log line ("" without
// figures).
nb::str track_quota(nb::handle result);
// Marks the quota spent when the service answered that it is (`skipped`: the
// back-end did not run).
void note_quota_answer(nb::handle state, nb::handle result, bool skipped);
// Writes the detection's picture files through _save_detection_images and
// records their names with the stored detection; answers the names.
nb::object save_pictures(nb::handle img, nb::handle bboxes, nb::handle detection_id, nb::handle db);
// One alert stored per watchlist match of `plates`. Answers the hits.
nb::list store_alerts(nb::handle db, const nb::list& plates, const nb::list& confidences,
                      nb::handle detection_id);
// Logs each hit and pushes it as a live event, once it is stored for good.
void announce_alerts(nb::handle hits, nb::handle detection_id);

}  // namespace kanpr::server_app
