// Pillow-exact resampling of 8-bit three-channel pictures: the engines'
// fused preparation (stretch-resize, channel reversal, float planes) and a
// plain resize to packed 8-bit pixels.
#pragma once

#include <cstdint>

#include "kanpr/pixels.hpp"

namespace kanpr::image {

// The pictures below are three-channel views, read in place through their
// strides (crops and reversed axes too).

// Pillow's BILINEAR (a triangle) and LANCZOS (three-lobed sinc) filters.
enum class Filter { kBilinear, kLanczos };

// How far the filter reaches, in input pixels at scale 1.
double filter_support(Filter f);

// The source region resampled, in input pixels: left, upper, right, lower.
// Pillow keeps it in single precision, so it is kept so here.
struct Box {
  float x0, y0, x1, y1;
};

// Writes 3 planes of out_h x out_w float32 at `dst`: the image resized exactly
// as Pillow's Image.resize((out_w, out_h), BILINEAR) does, channel order
// reversed, each sample divided by 255 in float32. Pure C++: call it with the
// GIL released. Both sizes must be positive.
void prepare_planar_reversed(const U8View& src, int out_h, int out_w, float* dst);

// Writes out_h x out_w packed 8-bit pixels at `dst`: the `box` region of the
// image resampled with filter `f` exactly as Pillow's
// Image.resize((out_w, out_h), f, box) does. The box must lie within the
// image with x0 <= x1 and y0 <= y1; both sizes must be positive. Pure C++:
// call it with the GIL released.
void resize_rgb8(const U8View& src, const Box& box, int out_h, int out_w, Filter f,
                 std::uint8_t* dst);

// The vector kernels the resampling runs on x86-64 processors; every level
// gives the same bytes as the plain loops.
enum VectorLevel { kPlainLoops = 0, kAvx2 = 1, kAvx512 = 2 };

// The level in use: the best this processor runs (checked once), within the
// cap below.
int vector_level();

// Caps the level for this copy of the library (kAvx512: no cap), so the test
// suite can check every level the processor has, down to the plain loops.
void cap_vector_level(int max_level);

}  // namespace kanpr::image
