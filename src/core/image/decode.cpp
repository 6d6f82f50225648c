// Built with -ffp-contract=off: every product and sum is rounded where the
// reference rounds it.
#include "kanpr/decode.hpp"

#include <algorithm>

namespace kanpr::image {

// Reads count rows, each row_stride floats apart. The first five values of a row are centre x,
// centre y, width, height and score, and rows with fewer than five columns give an empty result.
std::vector<ScoredBox> decode_boxes(const float* rows, std::int64_t count, std::int64_t cols,
                                    std::int64_t row_stride, float conf, std::int32_t height,
                                    std::int32_t width) {
  std::vector<ScoredBox> out;
  if (cols < 5) return out;
  const double wd = width, hd = height;
  const float wf = static_cast<float>(width), hf = static_cast<float>(height);
  // Works in double, rounds to float once, then clamps to [0, limit]. Example: centre 0.5, size
  // 0.2 and scale 100 give a left edge of (0.5 − 0.1) × 100 = 40.
  auto edge = [](float centre, float size, double scale, float limit, double sign) {
    const double half = static_cast<double>(size) * 0.5;
    const double v = (static_cast<double>(centre) + sign * half) * scale;
    return std::max(std::min(limit, static_cast<float>(v)), 0.0f);
  };
  for (std::int64_t i = 0; i < count; ++i) {
    const float* r = rows + i * row_stride;
    const float cx = r[0], cy = r[1], bw = r[2], bh = r[3], score = r[4];
    // A score equal to conf is kept.
    if (score < conf) continue;
    const float x1 = edge(cx, bw, wd, wf, -1.0), x2 = edge(cx, bw, wd, wf, 1.0);
    // Drops boxes that clamping left with zero width, and any NaN edge, because the comparison
    // fails for NaN.
    if (!(x2 > x1)) continue;
    const float y1 = edge(cy, bh, hd, hf, -1.0), y2 = edge(cy, bh, hd, hf, 1.0);
    if (!(y2 > y1)) continue;
    out.push_back({x1, y1, x2, y2, score});
  }
  return out;
}

namespace {
// The sum order is fixed so results repeat bit for bit. Under 8 values are added in order, up to
// 128 use eight lanes and a fixed tree, and larger runs split near half at a multiple of 8.
// Example: 300 splits 144 + 156.
float pairwise(const float* a, std::int64_t n) {
  if (n < 8) {
    float res = 0.0f;
    for (std::int64_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    float r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    std::int64_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    float res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::int64_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise(a, n2) + pairwise(a + n2, n - n2);
}
}  // namespace

float numpy_sum(const float* a, std::int64_t n) { return pairwise(a, n); }

// Negative indices wrap as in Python, and out-of-range ones are dropped. Example: p = [0.2, 0.5,
// 0.3] with allowed {0, −1} gives scratch [0.4, 0, 0.6] and returns {2, 0.6}.
Choice restricted_choice(const float* p, std::int64_t c, const std::vector<std::int64_t>& allowed,
                         std::vector<float>& scratch) {
  scratch.assign(static_cast<size_t>(c), 0.0f);
  for (std::int64_t k : allowed) {
    if (k < 0) k += c;
    if (k < 0 || k >= c) continue;
    scratch[k] = p[k];
  }
  const float s = numpy_sum(scratch.data(), c);
  // A zero or NaN sum falls back to the unrestricted probabilities.
  if (s > 0.0f) {
    for (float& v : scratch) v = v / s;
  } else {
    scratch.assign(p, p + c);
  }
  std::int64_t best = 0;
  // The strict comparison keeps the lowest index on ties. With c = 0 the result is {0, 0}.
  for (std::int64_t k = 1; k < c; ++k) {
    if (scratch[k] > scratch[best]) best = k;
  }
  return {best, c > 0 ? scratch[best] : 0.0f};
}

}  // namespace kanpr::image
