// Pillow-exact bilinear resampling: triangle filter whose support widens with
// the reduction factor, 22-bit fixed-point weights, horizontal pass then
// vertical pass through an 8-bit intermediate, each pass skipped when its size
// is unchanged. The final pass writes float planes directly.
#include "kanpr/resize.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace kanpr::image {
namespace {

// 22 fractional bits leave room in an int32 for an 8-bit sample and 2 bits of headroom.
constexpr int kPrecisionBits = 32 - 8 - 2;

// ksize is the widest window; each output's weights are stored ksize apart, and only its first
// 'tap count' weights are used.
struct Coeffs {
  int ksize = 0;
  std::vector<int> bounds;          // per output: first input index, tap count
  std::vector<std::int32_t> weights;  // per output: ksize fixed-point weights
};

double triangle(double x) {
  if (x < 0.0) x = -x;
  return x < 1.0 ? 1.0 - x : 0.0;
}

Coeffs precompute(int in_size, int out_size) {
  Coeffs c;
  // in_size goes through float before the division, so sizes above 2^24 are rounded as a float
  // would round them.
  const double scale = static_cast<double>(static_cast<float>(in_size)) / out_size;
  const double filterscale = scale < 1.0 ? 1.0 : scale;
  const double support = 1.0 * filterscale;
  // Reducing 1000 to 250 gives scale 4, support 4 and ksize 9; any enlargement keeps support 1 and
  // ksize 3.
  c.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
  c.bounds.resize(2 * static_cast<size_t>(out_size));
  c.weights.assign(static_cast<size_t>(out_size) * c.ksize, 0);
  std::vector<double> k(c.ksize);
  for (int xx = 0; xx < out_size; ++xx) {
    const double center = (xx + 0.5) * scale;
    const double ss = 1.0 / filterscale;
    // Adding 0.5 and then truncating toward zero rounds the window edges; both ends are clamped to
    // the input, and xmax then becomes the tap count. For scale 4 and output 0: the center is 2,
    // xmin = int(-1.5) = -1, clamped to 0, and xmax = int(6.5) = 6 taps.
    int xmin = static_cast<int>(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = static_cast<int>(center + support + 0.5);
    if (xmax > in_size) xmax = in_size;
    xmax -= xmin;
    double ww = 0.0;
    for (int x = 0; x < xmax; ++x) {
      // In that example, the raw weights 0.625, 0.875, 0.875, 0.625, 0.375, 0.125 sum to 3.5.
      // Dividing by it makes the weights sum to 1, about 1 << 22 in fixed point.
      const double w = triangle((x + xmin - center + 0.5) * ss);
      k[x] = w;
      ww += w;
    }
    std::int32_t* out = &c.weights[static_cast<size_t>(xx) * c.ksize];
    for (int x = 0; x < xmax; ++x) {
      const double v = ww != 0.0 ? k[x] / ww : k[x];
      // Rounding is half away from zero for either sign.
      out[x] = v < 0 ? static_cast<std::int32_t>(-0.5 + v * (1 << kPrecisionBits))
                     : static_cast<std::int32_t>(0.5 + v * (1 << kPrecisionBits));
    }
    c.bounds[2 * xx] = xmin;
    c.bounds[2 * xx + 1] = xmax;
  }
  return c;
}

inline std::uint8_t clip8(std::int32_t v) {
  // The sums start at 1 << 21, half a unit, so this shift rounds to the nearest level rather than
  // down.
  const std::int32_t s = v >> kPrecisionBits;
  return static_cast<std::uint8_t>(s < 0 ? 0 : (s > 255 ? 255 : s));
}

const std::array<float, 256>& unit_table() {
  // A function-local static, built once and thread-safe to initialise since C++11.
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = static_cast<float>(i) / 255.0f;
    return t;
  }();
  return table;
}

}  // namespace

// Resamples src to out_h x out_w and writes three float planes of sample / 255 into dst, with the
// channel order reversed. Each pass is skipped when its size is unchanged.
void prepare_planar_reversed(const U8View& src, int out_h, int out_w, float* dst) {
  const auto& unit = unit_table();
  const size_t plane = static_cast<size_t>(out_h) * out_w;
  float* planes[3] = {dst + 2 * plane, dst + plane, dst};  // input channel c -> plane 2 - c
  const int in_h = static_cast<int>(src.height), in_w = static_cast<int>(src.width);
  const bool need_h = out_w != in_w, need_v = out_h != in_h;
  // The vertical weights are needed even when heights match, because their bounds tell the
  // horizontal pass which rows to make.
  const Coeffs vert = precompute(in_h, out_h);

  // Rows that the vertical pass reads; the horizontal pass makes only those.
  int row_first = 0, row_count = in_h;
  if (need_h) {
    // Windows move forward with the output row, so the first window's start and the last window's
    // end cover every row read. With equal heights, row y reads only row y, which gives 0 and
    // in_h.
    row_first = vert.bounds[0];
    row_count = vert.bounds[2 * out_h - 2] + vert.bounds[2 * out_h - 1] - row_first;
  }

  // Intermediate image (packed rows x cols x 3) or the source itself.
  std::vector<std::uint8_t> temp;
  const std::uint8_t* mid = src.data;
  std::int64_t mid_row = src.row_stride, mid_col = src.col_stride, mid_ch = src.channel_stride;
  int mid_w = in_w;
  if (need_h) {
    const Coeffs horiz = precompute(in_w, out_w);
    temp.resize(static_cast<size_t>(row_count) * out_w * 3);
    for (int y = 0; y < row_count; ++y) {
      const std::uint8_t* row = src.data + (y + row_first) * src.row_stride;
      std::uint8_t* out = &temp[static_cast<size_t>(y) * out_w * 3];
      for (int xx = 0; xx < out_w; ++xx) {
        const int xmin = horiz.bounds[2 * xx], xmax = horiz.bounds[2 * xx + 1];
        const std::int32_t* k = &horiz.weights[static_cast<size_t>(xx) * horiz.ksize];
        // The largest sum, 255 times about 1 << 22 plus the half, still fits in int32, since
        // triangle weights are never negative.
        std::int32_t s0 = 1 << (kPrecisionBits - 1), s1 = s0, s2 = s0;
        for (int x = 0; x < xmax; ++x) {
          const std::uint8_t* p = row + (x + xmin) * src.col_stride;
          s0 += p[0] * k[x];
          s1 += p[src.channel_stride] * k[x];
          s2 += p[2 * src.channel_stride] * k[x];
        }
        out[3 * xx] = clip8(s0);
        out[3 * xx + 1] = clip8(s1);
        out[3 * xx + 2] = clip8(s2);
      }
    }
    // From here on, the vertical pass reads the packed intermediate through these strides instead
    // of the source's.
    mid = temp.data();
    mid_row = static_cast<std::int64_t>(out_w) * 3;
    mid_col = 3;
    mid_ch = 1;
    mid_w = out_w;
  }

  // With equal heights, mid row y is output row y, since row_first is 0 here.
  if (!need_v) {
    for (int y = 0; y < out_h; ++y) {
      const std::uint8_t* row = mid + y * mid_row;
      const size_t base = static_cast<size_t>(y) * out_w;
      for (int x = 0; x < mid_w; ++x) {
        const std::uint8_t* p = row + x * mid_col;
        planes[0][base + x] = unit[p[0]];
        planes[1][base + x] = unit[p[mid_ch]];
        planes[2][base + x] = unit[p[2 * mid_ch]];
      }
    }
    return;
  }
  std::vector<std::int32_t> acc(static_cast<size_t>(mid_w) * 3);
  for (int yy = 0; yy < out_h; ++yy) {
    // ymin is counted from row_first because the intermediate begins at that source row.
    const int ymin = vert.bounds[2 * yy] - row_first, ymax = vert.bounds[2 * yy + 1];
    const std::int32_t* k = &vert.weights[static_cast<size_t>(yy) * vert.ksize];
    // Each output row restarts from the rounding half.
    std::fill(acc.begin(), acc.end(), 1 << (kPrecisionBits - 1));
    // Row-major accumulation keeps the reads sequential; integer sums are
    // order-independent, so the result is the same as Pillow's column loop.
    for (int y = 0; y < ymax; ++y) {
      const std::uint8_t* row = mid + (y + ymin) * mid_row;
      const std::int32_t w = k[y];
      for (int x = 0; x < mid_w; ++x) {
        const std::uint8_t* p = row + x * mid_col;
        acc[3 * x] += p[0] * w;
        acc[3 * x + 1] += p[mid_ch] * w;
        acc[3 * x + 2] += p[2 * mid_ch] * w;
      }
    }
    const size_t base = static_cast<size_t>(yy) * out_w;
    for (int x = 0; x < mid_w; ++x) {
      planes[0][base + x] = unit[clip8(acc[3 * x])];
      planes[1][base + x] = unit[clip8(acc[3 * x + 1])];
      planes[2][base + x] = unit[clip8(acc[3 * x + 2])];
    }
  }
}

}  // namespace kanpr::image
