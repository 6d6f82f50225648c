// The plain loops of the bilinear preparation that resize.cpp runs as they
// are and resize_simd.cpp compiles again for AVX2: Pillow's fixed-point
// arithmetic, the vertical pass and the float write of one row.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kanpr/pixels.hpp"

namespace kanpr::image::loops {

constexpr int kPrecisionBits = 32 - 8 - 2;

// Fixed-point weights of one resampling direction: per output position a
// first input index and a tap count (bounds) and `ksize` 22-bit weights.
struct Weights {
  const int* bounds;
  const std::int32_t* weights;
  int ksize;
};

inline std::uint8_t clip8(std::int32_t v) {
  const std::int32_t s = v >> kPrecisionBits;
  return static_cast<std::uint8_t>(s < 0 ? 0 : (s > 255 ? 255 : s));
}

// i / 255 in float32 for every sample value.
inline const std::array<float, 256>& unit_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = static_cast<float>(i) / 255.0f;
    return t;
  }();
  return table;
}

// Vertical pass for output rows [yy_first, yy_last), written packed from
// `out` on; the weights' bounds count from row `row_first` of the full height.
// Packed sources (3 bytes per pixel) get their own instance with constant
// strides.
template <bool kPacked>
[[gnu::always_inline]] inline void vertical_rows(const U8View& src, const Weights& c, int row_first,
                                                 int yy_first, int yy_last, std::uint8_t* out) {
  const int w = static_cast<int>(src.width);
  const std::int64_t col = kPacked ? 3 : src.col_stride, ch = kPacked ? 1 : src.chan_stride;
  std::vector<std::int32_t> acc(static_cast<std::size_t>(w) * 3);
  for (int yy = yy_first; yy < yy_last; ++yy) {
    const int ymin = c.bounds[2 * yy] - row_first, ymax = c.bounds[2 * yy + 1];
    const std::int32_t* k = &c.weights[static_cast<std::size_t>(yy) * c.ksize];
    std::fill(acc.begin(), acc.end(), 1 << (kPrecisionBits - 1));
    // Row-major accumulation keeps the reads sequential; integer sums do not
    // depend on their order.
    for (int y = 0; y < ymax; ++y) {
      const std::uint8_t* row = src.data + (y + ymin) * src.row_stride;
      const std::int32_t wgt = k[y];
      if (kPacked) {
        for (int i = 0; i < 3 * w; ++i) acc[i] += row[i] * wgt;
      } else {
        for (int x = 0; x < w; ++x) {
          const std::uint8_t* p = row + x * col;
          acc[3 * x] += p[0] * wgt;
          acc[3 * x + 1] += p[ch] * wgt;
          acc[3 * x + 2] += p[2 * ch] * wgt;
        }
      }
    }
    std::uint8_t* dst = out + static_cast<std::size_t>(yy - yy_first) * w * 3;
    for (std::size_t i = 0; i < acc.size(); ++i) dst[i] = clip8(acc[i]);
  }
}

// One row of `width` pixels (col and ch: byte strides of a pixel and of a
// channel) to three float planes, sample / 255: channel 2 into p0, channel 1
// into p1, channel 0 into p2.
[[gnu::always_inline]] inline void planes_row(const std::uint8_t* row, std::int64_t col,
                                              std::int64_t ch, int width, float* p0, float* p1,
                                              float* p2) {
  const auto& unit = unit_table();
  for (int x = 0; x < width; ++x) {
    const std::uint8_t* p = row + x * col;
    p2[x] = unit[p[0]];
    p1[x] = unit[p[ch]];
    p0[x] = unit[p[2 * ch]];
  }
}

}  // namespace kanpr::image::loops
