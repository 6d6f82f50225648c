// Image preparation for the engines: Pillow's BILINEAR stretch-resize fused
// with channel reversal, scaling to 0..1 and the planar (CHW) write.
#pragma once

#include <cstdint>

#include "kanpr/pixels.hpp"

namespace kanpr::image {

// A height x width x 3 image of 8-bit samples; strides are in bytes, so views
// such as crops and reversed axes are read in place.
using U8View = pixels::View;

// Writes 3 planes of out_h x out_w float32 at `dst`: the image resized exactly
// as Pillow's Image.resize((out_w, out_h), BILINEAR) does, channel order
// reversed, each sample divided by 255 in float32. Pure C++: call it with the
// GIL released. Both sizes must be positive.
void prepare_planar_reversed(const U8View& src, int out_h, int out_w, float* dst);

}  // namespace kanpr::image
