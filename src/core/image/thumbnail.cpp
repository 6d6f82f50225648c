// Image.thumbnail's arithmetic with Python's own float rules (true division
// of integers, floor and ceil, min with a key keeping the first of equals).
#include "kanpr/thumbnail.hpp"

#include <algorithm>
#include <cmath>

namespace kanpr::image {
namespace {

// The whole number next to `number` (below or above) whose key is smaller,
// the lower one on a tie; at least 1.
template <class Key>
int round_aspect(double number, const Key& key) {
  const double low = std::floor(number), high = std::ceil(number);
  return std::max(static_cast<int>(key(high) < key(low) ? high : low), 1);
}

}  // namespace

Thumbnail thumbnail(int width, int height, int max_w, int max_h, Filter f, double reducing_gap) {
  Thumbnail t;
  int x = max_w, y = max_h;
  if (x >= width && y >= height) return t;
  const double aspect = static_cast<double>(width) / height;
  if (static_cast<double>(x) / y >= aspect) {
    x = round_aspect(y * aspect, [&](double n) { return std::fabs(aspect - n / y); });
  } else {
    y = round_aspect(x / aspect,
                     [&](double n) { return n == 0 ? 0.0 : std::fabs(aspect - x / n); });
  }
  if (x == width && y == height) return t;
  t.keep = false;
  t.out_w = x;
  t.out_h = y;
  t.box = {0, 0, static_cast<float>(width), static_cast<float>(height)};
  // Image.resize: reduce by whole factors first while the rest still shrinks
  // at least reducing_gap times.
  const auto factor = [&](int in, int out) {
    return std::max(static_cast<int>(static_cast<double>(in) / out / reducing_gap), 1);
  };
  t.factor_x = factor(width, x);
  t.factor_y = factor(height, y);
  if (t.factor_x == 1 && t.factor_y == 1) return t;
  // Image._get_safe_box: the box widened by the filter's reach, so the
  // reduction keeps every pixel the resampling reads.
  const double reach = filter_support(f) - 0.5;
  const double support_x = reach * (static_cast<double>(width) / x);
  const double support_y = reach * (static_cast<double>(height) / y);
  t.reduce_box = {std::max(0, static_cast<int>(0 - support_x)),
                  std::max(0, static_cast<int>(0 - support_y)),
                  std::min(width, static_cast<int>(std::ceil(width + support_x))),
                  std::min(height, static_cast<int>(std::ceil(height + support_y)))};
  const auto [left, upper, right, lower] = t.reduce_box;
  t.box = {static_cast<float>(static_cast<double>(0 - left) / t.factor_x),
           static_cast<float>(static_cast<double>(0 - upper) / t.factor_y),
           static_cast<float>(static_cast<double>(width - left) / t.factor_x),
           static_cast<float>(static_cast<double>(height - upper) / t.factor_y)};
  return t;
}

}  // namespace kanpr::image
