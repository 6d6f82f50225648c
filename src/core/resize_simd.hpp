// Vector kernels of the bilinear preparation (resize.cpp) for x86-64 processors
// with AVX-512 (BW, VBMI and VNNI). They compute the same integer sums as the
// plain loops, so the results are the same bytes; callers check available()
// and keep the plain loops for every other processor and layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kanpr::image::simd {

// True when this processor runs the kernels below (checked once) and they
// have not been switched off.
bool available();

// Switches the kernels off or back on for this copy of the core library, so
// the test suite can check the plain loops on processors that have them.
void set_enabled(bool on);

// Fixed-point weights of one resampling direction, as resize.cpp computes them:
// per output position a first input index and a tap count (bounds) and
// `ksize` 22-bit weights.
struct Weights {
  const int* bounds;
  const std::int32_t* weights;
  int ksize;
};

// The horizontal pass of packed 3-byte pixels laid out for the kernel: output
// pixels in groups of up to five whose input windows fit in 128 bytes, with
// the byte picks and split weights of each group.
struct HorizontalPlan;

// The plan for resizing rows of in_w pixels to out_w, shared between calls
// with the same sizes; null when some window is too wide for the kernel.
std::shared_ptr<const HorizontalPlan> horizontal_plan(const Weights& w, int in_w, int out_w);

// Horizontal pass over `rows` packed rows from `src` (row_stride bytes apart)
// into out (rows x out_w x 3 bytes, packed).
void horizontal_rows(const HorizontalPlan& plan, const std::uint8_t* src, std::int64_t row_stride,
                     int rows, std::uint8_t* out);

// Vertical pass of packed rows `row_bytes` long: output rows [yy_first,
// yy_last) into out (packed); the weights' bounds count from row `row_first`.
void vertical_rows(const std::uint8_t* src, std::int64_t row_stride, int row_bytes,
                   const Weights& w, int row_first, int yy_first, int yy_last, std::uint8_t* out);

// One packed row of `width` pixels to three float planes, sample / 255:
// channel 2 into p0, channel 1 into p1, channel 0 into p2.
void planes_reversed(const std::uint8_t* row, int width, float* p0, float* p1, float* p2);

}  // namespace kanpr::image::simd
