// The recogniser's region table: how any spelling of a country or region
// becomes one of the region keys that a model's configuration lists.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

namespace kanpr::r_v17 {
namespace nb = nanobind;

// Sets REGION_MAPPING, GROUP_PREFIXES and _normalize_region_token on the module.
// Call it where the module builds its region table during load.
void register_region_table(nb::module_& m);

// A region made of the keys that start with `prefix`, apart from `excluded`.
struct GroupPrefix {
  const char* group;
  const char* prefix;
  std::vector<const char*> excluded;
};

// The group regions that the configuration's mappings gain, in the order they
// are added.
const std::vector<GroupPrefix>& group_prefixes();

// Lower-cases and strips a region spelling, drops "_", " " and "-", and spells
// "+" as "plus". A token that is not text raises TypeError.
nb::str normalize_region_token(nb::handle token);

// The region key of a spelling: the module's REGION_MAPPING (looked up on each
// call) entry of the normalised token, or the normalised token itself.
nb::str resolve_region_key(nb::handle token);

}  // namespace kanpr::r_v17
