// The package's home folder, where the model store and the server's files live.
#pragma once

#include <nanobind/nanobind.h>

namespace kanpr {

// The home folder as text, read afresh on each call: KESTROVA_ANPR_HOME when
// it is set and not empty (used exactly as given: no tilde expansion,
// trimming or absolutising), else ~/.kestrova/anpr. Text throughout, so a
// folder name whose bytes are not UTF-8 still works; resolving it never
// creates anything.
nanobind::object anpr_home();

// The home folder's place under a user's own home folder, where
// KESTROVA_ANPR_HOME is not set.
inline constexpr const char* kHomeParent = ".kestrova";
inline constexpr const char* kHomeName = "anpr";

}  // namespace kanpr
