#include "kanpr/pixels.hpp"

#include <cstring>

namespace kanpr::image {

namespace {
// Rows with unit channel stride and packed pixels copy with memcpy; three-channel
// reversal gets its own loop since it is the hot case (every picture <-> array step).
void pack_row(const U8View& s, const std::uint8_t* row, std::uint8_t* out, bool reverse) {
  const std::int64_t c = s.channels;
  if (!reverse && s.chan_stride == 1 && s.col_stride == c) {
    std::memcpy(out, row, static_cast<std::size_t>(s.width * c));
    return;
  }
  if (reverse && c == 3 && s.chan_stride == 1) {
    const std::int64_t step = s.col_stride;
    for (std::int64_t x = 0; x < s.width; ++x, row += step, out += 3) {
      out[0] = row[2];
      out[1] = row[1];
      out[2] = row[0];
    }
    return;
  }
  for (std::int64_t x = 0; x < s.width; ++x, row += s.col_stride) {
    for (std::int64_t k = 0; k < c; ++k) {
      const std::int64_t from = reverse ? c - 1 - k : k;
      *out++ = row[from * s.chan_stride];
    }
  }
}
}  // namespace

void pack(const U8View& src, std::uint8_t* dst, bool reverse_channels) {
  const std::int64_t row_bytes = src.width * src.channels;
  for (std::int64_t y = 0; y < src.height; ++y) {
    pack_row(src, src.data + y * src.row_stride, dst + y * row_bytes, reverse_channels);
  }
}

}  // namespace kanpr::image
