// Preparing a model configuration's per-region class lists: spellings that
// resolve to one key are merged, and group regions are added from members.
#include "recogniser.hpp"
#include "region_table.hpp"

namespace kanpr::r_v17 {
namespace {

// Set union then sort drops duplicates: [3, 1] with [1, 5] gives [1, 3, 5].
nb::object sorted_union(nb::handle a, nb::handle b) {
  nb::object builtins = kanpr::import("builtins");
  nb::object merged = builtins.attr("set")(a);
  merged.attr("update")(b);
  return builtins.attr("sorted")(merged);
}

nb::dict normalize_national_mappings(nb::handle raw) {
  nb::dict result;
  nb::object items = raw.attr("items")();
  for (nb::handle item : items) {
    nb::handle k = item[0];
    nb::object indices = item[1];
    nb::object token = nb::isinstance<nb::str>(k) ? nb::borrow(k) : nb::object(nb::str(k));
    nb::str key = resolve_region_key(token);
    // The first spelling of a key keeps its indices in their own order, duplicates included; only
    // a second spelling triggers the sorted union.
    if (!result.contains(key)) {
      result[key] = nb::list(indices);
    } else {
      result[key] = sorted_union(result[key], indices);
    }
  }
  // An explicit group entry is never overwritten; otherwise the group is built from its members'
  // lists.
  for (const GroupPrefix& g : group_prefixes()) {
    if (result.contains(g.group)) continue;
    const std::string prefix = g.prefix;
    nb::object members = kanpr::import("builtins").attr("set")();
    bool any = false;
    for (auto [k, v] : result) {
      const std::string key = nb::cast<std::string>(k);
      // A key must be strictly longer than the prefix, so a key equal to the prefix is not its own
      // member.
      if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
      bool excluded = false;
      for (const char* e : g.excluded) excluded = excluded || key == e;
      if (excluded) continue;
      members.attr("update")(v);
      any = true;
    }
    // Members whose lists are all empty add no group entry.
    if (any && nb::len(members) > 0) {
      result[g.group] = kanpr::import("builtins").attr("sorted")(members);
    }
  }
  return result;
}
}  // namespace

void register_national_mappings(nb::module_& m) {
  m.def("_normalize_national_mappings", &normalize_national_mappings, nb::arg("raw").none());
}

}  // namespace kanpr::r_v17
