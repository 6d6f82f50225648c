// Samples of more than 8 bits brought to 8-bit levels; no Python involved, so
// callers run them with the GIL released.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kanpr::image {

// How the samples lie in memory.
enum class Samples {
  U16Little,  // unsigned 16-bit, least significant byte first
  U16Big,     // unsigned 16-bit, most significant byte first
  I32,        // signed 32-bit, this machine's byte order
  F32,        // 32-bit float, this machine's byte order
};

// The unsigned 16-bit kind in this machine's byte order.
constexpr Samples kU16Native =
    __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? Samples::U16Big : Samples::U16Little;

// The lowest and highest sample; of floats, the finite ones. `found` is false
// when there is no such sample (no samples, or no finite float).
struct Extent {
  double low = 0.0, high = 0.0;
  bool found = false;
};
Extent extent(const void* data, std::size_t count, Samples kind);

// Each sample as the nearest of 256 levels spread evenly from `low` (0) to
// `high` (255), halves up; samples beyond either end take that end, NaN takes
// 0, and every sample is 0 when `high` is not above `low`.
void to_levels(const void* data, std::size_t count, Samples kind, double low, double high,
               std::uint8_t* dst);

}  // namespace kanpr::image
