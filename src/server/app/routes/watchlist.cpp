// Watchlist routes: list, add and remove the plates the server watches for.
#include <nanobind/stl/string.h>

#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"
#include "routes.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kAddedLine = "Watchlist: added '{}' [{}]";
constexpr const char* kRemovedLine = "Watchlist: removed entry #{}";
// Every entry is listed whole to the dashboard and logged on addition: a
// plate is a few characters, a label a short note.
constexpr size_t kMaxWatchlistPlate = 32;
constexpr size_t kMaxWatchlistLabel = 500;

nb::object watchlist_list(nb::args, nb::kwargs) {
  return off_loop([]() -> nb::object {
    nb::object db = database();
    return db.is_none() ? nb::object(nb::list()) : db.attr("get_watchlist")();
  });
}

nb::object watchlist_add(nb::args args, nb::kwargs kw) {
  nb::object item = aio::argument(args, kw, 0, "item");
  return off_loop([item]() -> nb::object {
    nb::object db = database_or(kWatchlistNoDatabase);
    nb::object plate = item.attr("plate"), label = item.attr("label");
    if (!truthy(plate.attr("strip")())) refuse(kPlateRequired);
    if (nb::len(plate) > kMaxWatchlistPlate) refuse(kPlateTooLong);
    if (nb::len(label) > kMaxWatchlistLabel) refuse(kLabelTooLong);
    nb::object id;
    try {
      id = db.attr("add_watchlist")(plate, label);
    } catch (nb::python_error& e) {
      // The database's own refusals (a plate with nothing to compare, text it
      // cannot store) are the client's to mend.
      if (!e.matches(PyExc_ValueError)) throw;
      http_error(400, nb::str(e.value()));
    }
    log(pyfmt::fill(kAddedLine, escape_controls(plate), escape_controls(label)), "info");
    nb::dict out;
    out["id"] = id;
    out["plate"] = plate.attr("upper")().attr("strip")();
    out["label"] = label;
    return out;
  });
}

nb::object watchlist_remove(nb::args args, nb::kwargs kw) {
  nb::object id = aio::argument(args, kw, 0, "watchlist_id");
  return off_loop([id]() -> nb::object {
    nb::object db = database_or(kWatchlistNoDatabase);
    if (!is_id(id) || !truthy(db.attr("remove_watchlist")(id))) refuse(kWatchlistEntryNotFound);
    log(pyfmt::fill(kRemovedLine, id), "info");
    nb::dict out;
    out["deleted"] = true;
    return out;
  });
}

}  // namespace

void add_watchlist_routes(nb::handle app) {
  RouteOptions options{"Watchlist", nullptr, false};
  aio::EndpointSpec list;
  list.name = "watchlist_list";
  add_route(app, "get", "/api/watchlist", list, options, &watchlist_list);
  aio::EndpointSpec add;
  add.name = "watchlist_add";
  add.params = {param("item", mod.attr("WatchlistItem"))};
  RouteOptions limited = options;
  limited.body_limit = &kJsonBodyLimit;
  add_route(app, "post", "/api/watchlist", add, limited, &watchlist_add);
  aio::EndpointSpec remove;
  remove.name = "watchlist_remove";
  remove.params = {param("watchlist_id", builtin("int"))};
  add_route(app, "delete", "/api/watchlist/{watchlist_id}", remove, options, &watchlist_remove);
}

}  // namespace kanpr::server_app
