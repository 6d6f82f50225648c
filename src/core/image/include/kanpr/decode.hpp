// Decoding kernels of the engines: detector box decoding and the recogniser's
// restricted greedy step, in the float types and order of the reference
// NumPy arithmetic.
#pragma once

#include <cstdint>
#include <vector>

namespace kanpr::image {

struct ScoredBox {
  float x1, y1, x2, y2, score;
};

// Reads `rows` rows of `cols` float32 values (row `i` at rows + i * row_stride)
// as centre x, centre y, width, height (fractions of the image) and score.
// Keeps rows of at least five values whose score reaches `conf`, turns them
// into pixel corners clipped to the image and drops boxes that collapse.
std::vector<ScoredBox> decode_boxes(const float* rows, std::int64_t count, std::int64_t cols,
                                    std::int64_t row_stride, float conf, std::int32_t height,
                                    std::int32_t width);

// Sum of n float32 values in NumPy's pairwise order, so np.sum(a) == numpy_sum(a).
float numpy_sum(const float* a, std::int64_t n);

struct Choice {
  std::int64_t index;
  float prob;
};

// One greedy decoding step: restricts the distribution `p` (C values) to
// `allowed` (indices outside 0..C-1 ignored, negatives counted from the end as
// in NumPy), renormalises it, or keeps `p` whole when the restricted sum is not
// positive, and picks the most probable class (lowest index on ties).
Choice restricted_choice(const float* p, std::int64_t c, const std::vector<std::int64_t>& allowed,
                         std::vector<float>& scratch);

}  // namespace kanpr::image
