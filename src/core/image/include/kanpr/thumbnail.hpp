// The geometry of Pillow's Image.thumbnail: the size a picture is fitted to
// and the integer reduction its resize makes first (reducing_gap).
#pragma once

#include <array>

#include "kanpr/resize.hpp"

namespace kanpr::image {

struct Thumbnail {
  bool keep = true;  // the picture already fits and stays as it is
  int out_w = 0, out_h = 0;
  // Reduced first (Image.reduce) by these factors over reduce_box (left,
  // upper, right, lower) when either is above 1; then resampled from `box`
  // of the reduced picture (of the picture itself when not reduced).
  int factor_x = 1, factor_y = 1;
  std::array<int, 4> reduce_box{};
  Box box{};
};

// What Image.thumbnail((max_w, max_h), f, reducing_gap) does to a width x
// height picture that no draft step shrinks; reducing_gap is at least 1.
Thumbnail thumbnail(int width, int height, int max_w, int max_h, Filter f, double reducing_gap);

}  // namespace kanpr::image
