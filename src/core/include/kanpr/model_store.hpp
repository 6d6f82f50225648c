// How a model store gets its files where no download source is configured
// (no public store exists): said alike by the library's failure and by a
// server start that could not load its models.
#pragma once

namespace kanpr::models {

inline constexpr const char* kFillStoreHint =
    "Fill it with scripts/install-demo-models (from the source folder), or copy the model files "
    "into that folder.";

}  // namespace kanpr::models
