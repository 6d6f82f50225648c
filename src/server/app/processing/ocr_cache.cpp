// _get_ocr_for_region: the recogniser a request reads its plates with. The
// shared recogniser serves requests without a region and those for the
// region it is in; every other region gets a recogniser of its own, built
// once under _ocr_cache_lock and kept in the state's ocr_cache, so a request
// never switches a recogniser that another request is reading with, and the
// server's default region changes only through the region route and the
// configuration.
#include "kanpr/cpus.hpp"
#include "kanpr/model_names.hpp"
#include "kanpr/scope.hpp"
#include "kanpr/truth.hpp"
#include "processing.hpp"

namespace kanpr::server_app {
namespace {

// The region a recogniser is in: its current_region, else its `region`
// attribute, else the server's default region.
nb::object region_in_force(nb::handle ocr) {
  nb::object region = nb::getattr(ocr, "current_region", nb::none());
  if (!region.is_none() && truthy(region)) return region;
  nb::object attribute = nb::getattr(ocr, "region", nb::handle());
  if (attribute.is_valid()) return attribute;
  return mod.attr("state").attr("default_region");
}

// The key the recogniser resolves `region` to: its spelling through
// REGION_MAPPING, and "univ" for a region the model does not know (as the
// recogniser itself falls back). Keys are thus bounded by the model's region
// table, so clients cannot grow the cache at will.
nb::object region_key(nb::handle region, nb::handle ocr) {
  nb::object r_v17 = import("kestrova_anpr.kestrova_anpr_r_v17");
  nb::object normalized = region_spelling(region);
  nb::object key = r_v17.attr("REGION_MAPPING").attr("get")(normalized, normalized);
  nb::object available = nb::getattr(ocr, "available_regions", nb::none());
  if (!available.is_none() && !contains(available, key)) return nb::str(models::kUniversalRegion);
  return key;
}

nb::object get_ocr_for_region(nb::handle region) {
  nb::object state = mod.attr("state");
  nb::object ocr = state.attr("ocr");
  if (region.is_none() || ocr.is_none()) return ocr;
  if (nb::isinstance<nb::str>(region) && nb::len(region) == 0) return ocr;
  nb::object in_force = region_in_force(ocr);
  if (region.attr("lower")().attr("strip")().equal(in_force)) return ocr;
  nb::object key = region_key(region, ocr);
  if (key.equal(in_force)) return ocr;

  nb::object lock = mod.attr("_ocr_cache_lock");
  lock.attr("acquire")();
  ScopeExit release([&] { lock.attr("release")(); });
  nb::object cache = state.attr("ocr_cache");
  nb::object cached = cache.attr("get")(key);
  // The shared recogniser may sit in the cache under its configured region,
  // and the region route switches it in place: it never serves another region.
  if (!cached.is_none() && !cached.is(state.attr("ocr")) && region_in_force(cached).equal(key))
    return cached;
  nb::object models = state.attr("config")["models"];
  nb::object factory = import_name("kestrova_anpr", "kt_anpr_ocr_v17");
  cpus::ConcurrentRuns runs(pool_workers());
  nb::object built = factory(models["ocr_model"], key, nb::arg("backend") = models["backend"]);
  cache[key] = built;
  return built;
}

}  // namespace

void register_ocr_cache(nb::module_& m) {
  m.attr("_ocr_cache_lock") = import("threading").attr("Lock")();
  m.def("_get_ocr_for_region", &get_ocr_for_region, nb::arg("region").none() = nb::none());
}

}  // namespace kanpr::server_app
