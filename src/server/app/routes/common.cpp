// Shared pieces of the recognition and records routes.
#include <nanobind/stl/string.h>

#include <atomic>

#include "routes.hpp"

namespace kanpr::server_app {

// True when the error is the framework's HTTPException or a subclass of it.
bool is_http_error(const nb::python_error& err) { return err.matches(mod.attr("HTTPException")); }

nb::object database() { return mod.attr("state").attr("db"); }

// Refuses with the given refusal when no database is configured, so callers always get a usable
// database object.
nb::object database_or(const Refusal& refusal) {
  nb::object db = database();
  if (db.is_none()) refuse(refusal);
  return db;
}

// Accepts only an exact int (a bool fails PyLong_CheckExact) that fits in a long long, so 2**63 is
// rejected.
bool is_id(nb::handle id) {
  if (!PyLong_CheckExact(id.ptr())) return false;
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
  return overflow == 0;
}

nb::object client_host(nb::handle request) { return request.attr("client").attr("host"); }

nb::object optional_type(nb::handle type) {
  return import("typing").attr("Optional").attr("__getitem__")(type);
}

void add_recognition_route(nb::handle app, bool mmc, const char* path, aio::EndpointSpec ep,
                           const char* description, bool answer_model, aio::Body body,
                           const BodyLimit* body_limit) {
  // Every recognition route gets store (default true) and source (default None) after its own
  // parameters, so their positions follow the route's.
  ep.params.push_back(param("store", builtin("bool"), nb::bool_(true)));
  ep.params.push_back(param("source", optional_type(builtin("str")), nb::none()));
  // The tag depends on mmc. answer_model and body_limit pass straight through to the route.
  RouteOptions options{mmc ? "Detection + MMC" : "Detection", description, answer_model,
                       body_limit};
  add_route(app, "post", path, std::move(ep), options, std::move(body));
}

// Non-strings come back unchanged. Only a ValueError (invalid JSON) gives the fallback, and any
// other error propagates.
nb::object json_or(nb::object value, nb::object fallback) {
  if (!nb::isinstance<nb::str>(value)) return value;
  try {
    return mod.attr("json").attr("loads")(value);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return fallback;
  }
}

nb::object clean_source(nb::handle source) { return mod.attr("_clean_source")(source); }

// Runs work on a worker thread, off the event loop.
nb::object off_loop(std::function<nb::object()> work) { return aio::in_thread(std::move(work)); }

namespace {
// Counted so that a stop can let them finish before it ends the server.
std::atomic<long long> g_recognitions{0};
}  // namespace

long long recognitions_running() { return g_recognitions.load(); }

// Runs process_image on the module's executor and returns the future.
nb::object run_process_image(nb::object image, nb::object client, nb::object region, int use_mmc,
                             nb::object store, nb::object source) {
  nb::object loop = mod.attr("asyncio").attr("get_running_loop")();
  nb::object work = loop.attr("run_in_executor")(mod.attr("executor"), mod.attr("process_image"),
                                                 image, client, region, use_mmc, store, source);
  // Counted only once the submission has succeeded. The done callback uncounts it on success,
  // failure or cancellation alike.
  ++g_recognitions;
  work.attr("add_done_callback")(nb::cpp_function([](nb::handle) { --g_recognitions; }));
  return work;
}

void add_route(nb::handle app, const char* method, const char* path, aio::EndpointSpec ep,
               const RouteOptions& options, aio::Body body) {
  // The spec's name, parameters and the options' fields are carried into the RouteSpec.
  RouteSpec route{method, path, ep.name.c_str(), options.tag, ep.params, options.description};
  route.answer_model = options.answer_model;
  route.body_limit = options.body_limit;
  add_route(app, route, std::move(body));
}

}  // namespace kanpr::server_app
