// GET "/api/regions", GET and PUT "/api/region": the region vocabulary and
// the server's default region, changed at run time without a reload.
#include <nanobind/stl/string.h>

#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"
#include "routes.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kGroups[] = {"univ",    "euplus", "eu",    "exussr", "asia", "africa",
                                   "oceania", "na",     "korea", "china",  "japan"};
constexpr const char* kRecogniserModule = "kestrova_anpr.kestrova_anpr_r_v17";
constexpr const char* kNotLoaded = "OCR model not loaded";
constexpr const char* kSwitchFailed = "Failed to set region '{}': {}";
constexpr const char* kChanged = "Default region changed: {} -> {}";
// How much of a refused name its refusal repeats.
constexpr size_t kShownNameLength = 64;
constexpr const char* kSetRegionHelp =
    "Change the server's default OCR region without a restart. Uses set_region() on the loaded "
    "model, so it is instant.\n"
    "\n"
    "    curl -X PUT http://127.0.0.1:8000/api/region -H \"Content-Type: application/json\" -d "
    "'{\"region\": \"korea\"}'";

// The shared recogniser's own regions; none while no recogniser offers them.
nb::object model_regions() {
  nb::object ocr = mod.attr("state").attr("ocr");
  if (!ocr.is_none() && nb::hasattr(ocr, "available_regions")) return ocr.attr("available_regions");
  return nb::list();
}

nb::object regions(nb::args, nb::kwargs) {
  nb::list groups;
  for (const char* g : kGroups) groups.append(nb::str(g));
  nb::object codes = nb::dict();
  try {
    codes = builtin("dict")(import_name(kRecogniserModule, "REGION_MAPPING"));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  nb::dict r;
  r["internal_groups"] = groups;
  r["model_regions"] = model_regions();
  r["country_codes"] = codes;
  return aio::ready(r);
}

// Whether `text`, spelled as the recogniser reads it, is among the names GET
// /api/regions lists: a group, a region of the loaded model, or a name or key
// of the recogniser's table.
bool is_known_region(nb::handle text) {
  nb::object r_v17 = import(kRecogniserModule);
  nb::object name = region_spelling(text);
  for (const char* g : kGroups)
    if (name.equal(nb::str(g))) return true;
  nb::object table = r_v17.attr("REGION_MAPPING");
  return contains(table, name) || contains(table.attr("values")(), name) ||
         contains(model_regions(), name);
}

nb::object get_region(nb::args, nb::kwargs) {
  nb::dict r;
  r["default_region"] = mod.attr("state").attr("default_region");
  r["active_region"] = active_region();
  return aio::ready(r);
}

// The region the body asks for, refused as it stands.
nb::object asked_region(nb::handle body) {
  nb::object new_region = body.attr("get")("region");
  if (!truthy(new_region)) refuse(kMissingRegion);
  if (mod.attr("state").attr("ocr").is_none()) http_error(503, kNotLoaded);
  nb::object text = nb::str(new_region);
  check_region(text);
  return text;
}

// Switches the shared recogniser and the default region (its turn come: no
// request reads with it meanwhile); answers the previous and the new region.
// set_region only picks the characters the recogniser may read, so it runs on
// the loop.
nb::object switch_region(nb::handle text) {
  nb::object state = mod.attr("state");
  nb::object ocr = state.attr("ocr");
  if (ocr.is_none()) http_error(503, kNotLoaded);
  nb::object old = state.attr("default_region");
  nb::object resolved;
  try {
    // Without _ocr_cache_lock: a worker holds it while it builds a region
    // recogniser, which must not hold up the switch; workers never switch
    // the shared recogniser.
    // The name as the recogniser reads it: the same region, and the
    // recogniser's fall-back warning (kept and logged) never carries the
    // padding of a name as sent.
    ocr.attr("set_region")(region_spelling(text));
    resolved = ocr.attr("current_region");
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    http_error(400, pyfmt::fill(kSwitchFailed, text, nb::str(e.value())));
  }
  state.attr("default_region") = resolved;
  return nb::make_tuple(old, resolved);
}

nb::object changed(nb::handle regions) {
  nb::object old = regions[0], resolved = regions[1];
  mod.attr("add_log")(pyfmt::fill(kChanged, old, resolved), "success");
  nb::dict r;
  r["success"] = true;
  r["previous_region"] = old;
  r["current_region"] = resolved;
  return r;
}

nb::object set_region(nb::args args, nb::kwargs kwargs) {
  nb::object request = aio::argument(args, kwargs, 0, "request");
  return aio::then(json_object(request), [](nb::object body) {
    nb::object text = asked_region(body);
    // Waits its turn on the loop, so switches in line hold no thread; answered
    // once the new region is in force, so every request that starts after the
    // answer reads under it.
    SharedOcrSwitch turn;
    nb::object ready = turn.take_turn();
    nb::object work = aio::then(std::move(ready), [turn, text](nb::object) mutable {
      nb::object regions = switch_region(text);
      turn.release();
      return aio::value(changed(regions));
    });
    // Also when the request ends while in line, or the switch fails.
    return aio::wait_for(aio::finally(std::move(work), [turn]() mutable { turn.release(); }));
  });
}

}  // namespace

nb::object region_spelling(nb::handle text) {
  nb::object r_v17 = import(kRecogniserModule);
  nb::object name = r_v17.attr("_normalize_region_token")(text);
  nb::object listed = nb::borrow(text).attr("lower")().attr("strip")();
  if (name.equal(listed)) return name;
  nb::object table = r_v17.attr("REGION_MAPPING");
  if (!contains(table, name) && contains(table, listed)) return table[listed];
  return name;
}

nb::object active_region() {
  nb::object state = mod.attr("state");
  nb::object ocr = state.attr("ocr");
  if (ocr.is_none()) return state.attr("default_region");
  nb::object current = nb::getattr(ocr, "current_region", nb::none());
  return truthy(current) ? current : state.attr("default_region");
}

void check_region(nb::handle region) {
  if (region.is_none()) return;
  nb::object text = nb::isinstance<nb::str>(region) ? nb::borrow(region) : nb::str(region);
  if (nb::len(text) == 0 || is_known_region(text)) return;
  refuse(kUnknownRegion, text, kShownNameLength);
}

void add_region_routes(nb::handle app) {
  add_route(app, {"GET", "/api/regions", "regions", "Info"}, &regions);
  add_route(app, {"GET", "/api/region", "get_region", "Info"}, &get_region);
  RouteSpec set{"PUT", "/api/region", "set_region", "Info", {request_param()}, kSetRegionHelp};
  set.body_limit = &kJsonBodyLimit;
  add_route(app, set, &set_region);
}

void register_region_check(nb::module_& m) {
  m.def("_check_region", &check_region, nb::arg("region").none());
}

}  // namespace kanpr::server_app
