// The model vocabulary every module shares: the generation-17 model names,
// the defaults a user gets, the region that restricts nothing and the
// back-end every machine has.
#pragma once

#include <cstddef>
#include <string_view>

namespace kanpr::models {

inline constexpr const char* kVersion = "v17";
inline constexpr const char* kDetectorModels[] = {"320p_fp32", "640p_fp32"};
inline constexpr const char* kOcrModels[] = {"fp32", "int8"};
inline constexpr const char* kDefaultDetectorModel = "640p_fp32";
inline constexpr const char* kDefaultOcrModel = "fp32";
// Every character the recogniser knows; also the default region.
inline constexpr const char* kUniversalRegion = "univ";
inline constexpr const char* kCpuBackend = "cpu";
// The back-end the console and the server use unless told otherwise.
inline constexpr const char* kDefaultBackend = kCpuBackend;

// True when `name` is one of `names`.
template <std::size_t N>
constexpr bool is_one_of(std::string_view name, const char* const (&names)[N]) {
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace kanpr::models
