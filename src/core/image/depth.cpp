#include "kanpr/depth.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace kanpr::image {
namespace {

// Samples are read with memcpy: the buffers come from the imaging library's
// byte strings, whose alignment is not promised.
template <Samples K>
double sample(const unsigned char* p) {
  if constexpr (K == Samples::U16Little) {
    return static_cast<double>(p[0] | (p[1] << 8));
  } else if constexpr (K == Samples::U16Big) {
    return static_cast<double>((p[0] << 8) | p[1]);
  } else if constexpr (K == Samples::I32) {
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<double>(v);
  } else {
    float v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<double>(v);
  }
}

template <Samples K>
constexpr std::size_t kWidth = K == Samples::U16Little || K == Samples::U16Big ? 2 : 4;

// Divided, not multiplied by 255 / span: a sample half-way between two levels
// rounds up exactly. Truncating a positive value is its floor; NaN fails the
// first test and is dark.
std::uint8_t level(double v, double low, double span) {
  const double x = (v - low) * 255.0 / span + 0.5;
  if (!(x >= 1.0)) return 0;
  if (x >= 255.0) return 255;
  return static_cast<std::uint8_t>(x);
}

template <Samples K>
Extent extent_of(const unsigned char* p, std::size_t count) {
  Extent e;
  double low = INFINITY, high = -INFINITY;
  for (std::size_t i = 0; i < count; ++i, p += kWidth<K>) {
    const double v = sample<K>(p);
    if (K == Samples::F32 && !std::isfinite(v)) continue;
    low = std::min(low, v);
    high = std::max(high, v);
  }
  if (low <= high) e = Extent{low, high, true};
  return e;
}

template <Samples K>
void levels_of(const unsigned char* p, std::size_t count, double low, double span,
               std::uint8_t* dst) {
  if constexpr (kWidth<K> == 2) {
    // Large pictures are mostly 16-bit ones: one table lookup a sample.
    std::array<std::uint8_t, 65536> table;
    for (std::size_t v = 0; v < table.size(); ++v)
      table[v] = level(static_cast<double>(v), low, span);
    for (std::size_t i = 0; i < count; ++i, p += 2)
      dst[i] = table[static_cast<std::size_t>(sample<K>(p))];
  } else {
    for (std::size_t i = 0; i < count; ++i, p += 4) dst[i] = level(sample<K>(p), low, span);
  }
}

}  // namespace

Extent extent(const void* data, std::size_t count, Samples kind) {
  const auto* p = static_cast<const unsigned char*>(data);
  switch (kind) {
    case Samples::U16Little:
      return extent_of<Samples::U16Little>(p, count);
    case Samples::U16Big:
      return extent_of<Samples::U16Big>(p, count);
    case Samples::I32:
      return extent_of<Samples::I32>(p, count);
    case Samples::F32:
      return extent_of<Samples::F32>(p, count);
  }
  return {};
}

void to_levels(const void* data, std::size_t count, Samples kind, double low, double high,
               std::uint8_t* dst) {
  const auto* p = static_cast<const unsigned char*>(data);
  const double span = high - low;
  if (!(span > 0.0)) {
    std::memset(dst, 0, count);
    return;
  }
  switch (kind) {
    case Samples::U16Little:
      return levels_of<Samples::U16Little>(p, count, low, span, dst);
    case Samples::U16Big:
      return levels_of<Samples::U16Big>(p, count, low, span, dst);
    case Samples::I32:
      return levels_of<Samples::I32>(p, count, low, span, dst);
    case Samples::F32:
      return levels_of<Samples::F32>(p, count, low, span, dst);
  }
}

}  // namespace kanpr::image
