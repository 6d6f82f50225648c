// Vector kernels of the resampling (resize.cpp) for x86-64 processors, at
// two levels: AVX-512 (BW, VBMI and VNNI) and AVX2. They compute the same
// integer sums as the plain loops, so the results are the same bytes; callers
// check available() and takes() and keep the plain loops for every other
// processor, layout and set of weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kanpr/resize.hpp"
#include "resize_loops.hpp"

namespace kanpr::image::simd {

// Whether the kernels run at all (vector_level() is above the plain loops).
inline bool available() { return vector_level() > kPlainLoops; }

using loops::Weights;

// The horizontal pass of packed 3-byte pixels laid out for the kernel of one
// level (see resize_simd.cpp).
struct HorizontalPlan;

// Whether the kernels take these weights of out_size outputs: each within
// 23 bits and a sign, as every normalised filter's are.
bool takes(const Weights& w, int out_size);

// The plan for resizing rows of in_w pixels to out_w at the current level,
// for weights that takes() accepts; null when the kernel cannot take it (a
// window too wide for it).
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
