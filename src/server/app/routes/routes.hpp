// Shared declarations of the routes: each family's registration, and for the
// recognition and records routes the database look-up, the worker-pool call,
// value helpers and route registration.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <string>
#include <vector>

#include "../app.hpp"
#include "kanpr/aio.hpp"

namespace kanpr::server_app {

// The batch limits (each image also within kMaxImageBytes).
inline constexpr size_t kMaxBatchImages = 100;
inline constexpr size_t kMaxBatchBytes = size_t(256) << 20;

bool is_http_error(const nb::python_error& err);

// state.db, or `refusal` when the database is not open.
nb::object database_or(const Refusal& refusal);
// state.db (none when the database is not open).
nb::object database();
// The largest count or offset the database takes (64-bit signed).
inline constexpr long long kLargestRowCount = 0x7FFFFFFFFFFFFFFFLL;
// Whether `id` is an integer that a database row can have as its id (64
// bits at most; a bool is no id). Larger ones name no row.
bool is_id(nb::handle id);
// The host of the request's peer; fails for a connection without one.
nb::object client_host(nb::handle request);
// typing.Optional[type], for parameter annotations.
nb::object optional_type(nb::handle type);

// A route's database and file work, run on a thread of the loop's default
// pool so that the loop keeps answering meanwhile: an awaitable of its answer.
nb::object off_loop(std::function<nb::object()> work);
// process_image on the worker pool that `executor` holds right now.
nb::object run_process_image(nb::object image, nb::object client, nb::object region, int use_mmc,
                             nb::object store, nb::object source);
// The recognitions handed to the worker pool and not yet finished.
long long recognitions_running();
// A stored JSON column still held as text, decoded; `fallback` when it does
// not decode. Any other value is handed back as it is.
nb::object json_or(nb::object value, nb::object fallback);
// _clean_source(source), looked up on the module.
nb::object clean_source(nb::handle source);
// The region the shared recogniser reads in now (the default region while
// it offers none, or none is loaded).
nb::object active_region();

// One route: registers `body` under `ep` with app.<method>(path, **options).
struct RouteOptions {
  const char* tag = nullptr;
  const char* description = nullptr;
  bool answer_model = false;              // ANPRResponse with none-valued fields left out
  const BodyLimit* body_limit = nullptr;  // the JSON body's limit
};
void add_route(nb::handle app, const char* method, const char* path, aio::EndpointSpec ep,
               const RouteOptions& options, aio::Body body);
// A POST recognition route or its make/model/colour twin: `ep` gets the
// query parameters every recognition route takes (store, source) after its
// own, and the route the tag of its kind. answer_model, body_limit: see
// RouteOptions.
void add_recognition_route(nb::handle app, bool mmc, const char* path, aio::EndpointSpec ep,
                           const char* description, bool answer_model, aio::Body body,
                           const BodyLimit* body_limit = nullptr);

// Answers a recognition: `work` gives the processing result. An HTTP refusal
// passes through; any other failure is counted, logged as `prefix` plus its
// text and answered with the failure record.
nb::object recognition_answer(nb::object work, std::string prefix);

// Module load, each at its place in the documented order.
void register_answers(nb::module_& m);           // _build_response, _error_response
void register_url_guard(nb::module_& m);         // the image-address guard and download
void register_region_check(nb::module_& m);      // _check_region
void register_enrichment(nb::module_& m);        // history record enrichment
void register_detection_routes(nb::module_& m);  // recognition and records routes

// Route families, each registered at its place in create_app's order.
void add_docs_pages(nb::handle app);                   // "/docs", "/redoc" and their assets
void add_dashboard_route(nb::handle app);              // "/"
void add_image_route(nb::handle app);                  // the detection pictures
void add_health_route(nb::handle app, Values values);  // GET /api/health
void add_region_routes(nb::handle app);                // regions, region
void add_models_route(nb::handle app);                 // PUT /api/models
void add_detection_routes(nb::handle app);  // recognition, statistics, history, watchlist, alerts
void add_mmc_routes(nb::handle app);        // make/model/colour status and switch
void add_log_routes(nb::handle app);        // logs, live events
void add_thread_routes(nb::handle app, Values values);  // worker threads
void add_health_check_route(nb::handle app);            // GET /api/health/check
void add_config_route(nb::handle app);                  // GET /api/config

// The recognition and records route families, in the order of the route table.
void add_single_image_routes(nb::handle app, bool mmc);  // upload, base64, raw body
void add_url_route(nb::handle app, bool mmc);
void add_batch_route(nb::handle app, bool mmc);
void add_stats_routes(nb::handle app);
void add_history_routes(nb::handle app);  // list, search, then export, detail, delete
void add_export_route(nb::handle app);
void add_watchlist_routes(nb::handle app);
void add_alert_routes(nb::handle app);

// The results folder's "images" folder, as a text path; none while the
// server keeps no results folder.
nb::object images_folder();
// `rows` (stored detections) with image addresses, timings and watchlist
// matches added, through the module's _enrich_image_urls and
// _enrich_watchlist_data.
nb::object enriched(nb::object rows);

}  // namespace kanpr::server_app
