// Plain C++ pixel copies on 8-bit interleaved images; no Python involved, so
// callers run them with the GIL released.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kanpr::image {

// A strided view of a height x width x channels image of 8-bit samples.
// Strides are in bytes and may be anything an array library produces.
struct U8View {
  const std::uint8_t* data;
  std::int64_t height;
  std::int64_t width;
  std::int64_t channels;
  std::int64_t row_stride;
  std::int64_t col_stride;
  std::int64_t chan_stride;
};

// Writes the view as packed rows (height * width * channels bytes) into dst,
// with the channel order kept or reversed (blue-green-red <-> red-green-blue).
void pack(const U8View& src, std::uint8_t* dst, bool reverse_channels);

}  // namespace kanpr::image
