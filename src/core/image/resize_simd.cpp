#include "resize_simd.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KANPR_X86_KERNELS 1
#include <immintrin.h>
// GCC 12 reports its own intrinsics' placeholder operands as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define KANPR_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vnni")))
#define KANPR_AVX2 __attribute__((target("avx2")))
#endif

namespace kanpr::image {
namespace simd {
namespace {
using loops::kPrecisionBits;
constexpr int kGroupPixels = 5;
constexpr int kWindowBytes = 128;
constexpr int kTapsPerStep = 4;
// Weights at most 1.0 and never negative (the triangle filter's) split into
// three unsigned bytes; any other weight within 23 bits and a sign splits into
// two unsigned bytes and a signed one (see Group).
constexpr std::int32_t kMaxUnsigned = 1 << kPrecisionBits;
constexpr std::int32_t kLimit = 1 << 23;

struct alignas(64) Block {
  std::uint8_t b[64];
};

struct alignas(32) Block32 {
  std::uint8_t b[32];
};

void put16(std::uint8_t* b, int byte, int value) {
  b[byte] = static_cast<std::uint8_t>(value & 0xff);
  b[byte + 1] = static_cast<std::uint8_t>((value >> 8) & 0xff);
}
}  // namespace

// Lane 3p+c of a 16 x 32-bit vector accumulates channel c of the group's
// pixel p, four taps per step (vpdpbusd: unsigned bytes times signed bytes).
// The picks gather the four taps' samples of every lane from the group's
// window of 128 input bytes, the samples being read as signed (x - 128). A
// 22-bit weight is split into three bytes, each summed on its own; the three
// sums, shifted into place, plus 128 times the lane's weight total (added to
// the first sum at the start, with the rounding term) give Pillow's integer
// sum exactly. Signed plans (weights below zero or above 1.0) take the top
// byte as signed and multiply it with the samples read as unsigned, so only
// the two low bytes' totals enter the start.
struct Group {
  int out_first;
  int count;                       // output pixels, 1..5
  int steps;                       // steps of four taps
  std::int64_t base;               // byte offset of the window in the row
  std::uint64_t load_lo, load_hi;  // bytes of the window inside the row
  std::uint16_t store;             // output bytes written
  std::size_t block;               // start sums, then per step: picks, weight bytes 0, 1, 2
};

// AVX2: one output pixel at a time, four taps per step. The 16 bytes from
// the step's first pixel on are spread into 16-bit lanes, channel c of taps
// 0 and 1 in 32-bit lane c of the low half, of taps 2 and 3 in the high half,
// and multiplied with the weights split into their high 8 and low 15 bits.
struct Pixel {
  std::int64_t base;  // byte offset of the pixel's first tap in the row
  int steps;          // steps of four taps
  int safe_from;      // first step whose 16-byte load would pass the row's end
  std::size_t block;  // per step: high weights, low weights
};

struct HorizontalPlan {
  int level;
  bool is_signed;  // AVX-512: the weights' top bytes are signed
  std::int64_t in_bytes;
  int out_w;
  std::vector<Group> groups;  // AVX-512
  std::vector<Block> blocks;
  std::vector<Pixel> pixels;  // AVX2
  std::vector<Block32> weights;
};

namespace {

std::uint64_t low_bits(std::int64_t n) {
  if (n <= 0) return 0;
  return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

bool build_groups(HorizontalPlan* plan, const Weights& w, int in_w, int out_w) {
  const std::int64_t row_bytes = 3 * static_cast<std::int64_t>(in_w);
  plan->is_signed = false;
  for (std::size_t i = 0; i < static_cast<std::size_t>(out_w) * w.ksize; ++i) {
    if (w.weights[i] < 0 || w.weights[i] > kMaxUnsigned) plan->is_signed = true;
  }
  // The part of a weight that the samples read as signed multiply.
  const std::int32_t low_mask = plan->is_signed ? 0xffff : ~0;
  for (int j = 0; j < out_w;) {
    const int xmin0 = w.bounds[2 * j];
    int count = 0, taps = 0;
    while (count < kGroupPixels && j + count < out_w) {
      const int xmin = w.bounds[2 * (j + count)], n = w.bounds[2 * (j + count) + 1];
      if (3 * (xmin + n - xmin0) > kWindowBytes || xmin < xmin0) break;
      taps = std::max(taps, n);
      ++count;
    }
    if (count == 0) return false;  // one window wider than the kernel reads
    Group g{};
    g.out_first = j;
    g.count = count;
    g.steps = (taps + kTapsPerStep - 1) / kTapsPerStep;
    g.base = 3 * static_cast<std::int64_t>(xmin0);
    const std::int64_t valid = row_bytes - g.base;
    g.load_lo = low_bits(valid);
    g.load_hi = low_bits(valid - 64);
    g.store = static_cast<std::uint16_t>((1u << (3 * count)) - 1);
    g.block = plan->blocks.size();
    plan->blocks.resize(plan->blocks.size() + 1 + 4 * static_cast<std::size_t>(g.steps), Block{});
    Block* blk = &plan->blocks[g.block];
    std::int32_t start[16];
    std::fill(start, start + 16, 1 << (kPrecisionBits - 1));
    for (int p = 0; p < count; ++p) {
      const int xmin = w.bounds[2 * (j + p)], n = w.bounds[2 * (j + p) + 1];
      const std::int32_t* k = &w.weights[static_cast<std::size_t>(j + p) * w.ksize];
      for (int tap = 0; tap < n; ++tap) {
        Block* step = blk + 1 + 4 * (tap / kTapsPerStep);
        for (int c = 0; c < 3; ++c) {
          const int lane = 3 * p + c, byte = 4 * lane + tap % kTapsPerStep;
          start[lane] += 128 * (k[tap] & low_mask);
          step[0].b[byte] = static_cast<std::uint8_t>(3 * (xmin + tap) + c - g.base);
          for (int piece = 0; piece < 3; ++piece) {
            step[1 + piece].b[byte] = static_cast<std::uint8_t>(k[tap] >> (8 * piece));
          }
        }
      }
    }
    std::memcpy(blk->b, start, sizeof start);
    plan->groups.push_back(g);
    j += count;
  }
  return true;
}

bool build_pixels(HorizontalPlan* plan, const Weights& w, int in_w, int out_w) {
  const std::int64_t row_bytes = 3 * static_cast<std::int64_t>(in_w);
  for (int j = 0; j < out_w; ++j) {
    const int xmin = w.bounds[2 * j], n = w.bounds[2 * j + 1];
    const std::int32_t* k = &w.weights[static_cast<std::size_t>(j) * w.ksize];
    Pixel px{3 * static_cast<std::int64_t>(xmin), (n + kTapsPerStep - 1) / kTapsPerStep, 0,
             plan->weights.size()};
    while (px.safe_from < px.steps && px.base + 12 * px.safe_from + 16 <= row_bytes) {
      ++px.safe_from;
    }
    plan->weights.resize(plan->weights.size() + 2 * static_cast<std::size_t>(px.steps), Block32{});
    Block32* blk = &plan->weights[px.block];
    for (int tap = 0; tap < n; ++tap) {
      const int step = tap / kTapsPerStep, q = tap % kTapsPerStep;
      for (int c = 0; c < 3; ++c) {
        const int byte = 2 * (8 * (q / 2) + 2 * c + q % 2);
        put16(blk[2 * step].b, byte, k[tap] >> 15);
        put16(blk[2 * step + 1].b, byte, k[tap] & 0x7fff);
      }
    }
    plan->pixels.push_back(px);
  }
  return true;
}

std::atomic<int> cap{kAvx512};

int supported();

}  // namespace
}  // namespace simd

int vector_level() {
  return std::min(simd::supported(), simd::cap.load(std::memory_order_relaxed));
}

void cap_vector_level(int max_level) { simd::cap.store(max_level, std::memory_order_relaxed); }

namespace simd {

bool takes(const Weights& w, int out_size) {
  const std::size_t n = static_cast<std::size_t>(out_size) * w.ksize;
  return std::all_of(w.weights, w.weights + n,
                     [](std::int32_t k) { return -kLimit <= k && k < kLimit; });
}

std::shared_ptr<const HorizontalPlan> horizontal_plan(const Weights& w, int in_w, int out_w) {
  const int at = vector_level();
  if (at == kPlainLoops) return nullptr;
  auto built = std::make_shared<HorizontalPlan>();
  built->level = at;
  built->in_bytes = 3 * static_cast<std::int64_t>(in_w);
  built->out_w = out_w;
  const bool ok = at == kAvx512 ? build_groups(built.get(), w, in_w, out_w)
                                : build_pixels(built.get(), w, in_w, out_w);
  if (!ok) return nullptr;
  return built;
}

#ifdef KANPR_X86_KERNELS

namespace {
int supported() {
  static const int best = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
        __builtin_cpu_supports("avx512vnni")) {
      return static_cast<int>(kAvx512);
    }
    return static_cast<int>(__builtin_cpu_supports("avx2") ? kAvx2 : kPlainLoops);
  }();
  return best;
}
}  // namespace

// One group over rows [y0, y1): the picks and weights of `Steps` steps
// (0: as many as the group has, read from memory at every row); `Signed`:
// the plan's top weight bytes are signed.
template <int Steps, bool Signed>
KANPR_AVX512 inline void horizontal_group(const Group& g, const Block* blk, const std::uint8_t* src,
                                          std::int64_t row_stride, int y0, int y1,
                                          std::uint8_t* out, int out_bytes) {
  constexpr int kHeld = Steps > 0 ? Steps : 1;
  const int steps = Steps > 0 ? Steps : g.steps;
  const __m512i zero = _mm512_setzero_si512(), flip = _mm512_set1_epi8(-128);
  const __m512i start = _mm512_load_si512(blk);
  __m512i picks[kHeld], w0[kHeld], w1[kHeld], w2[kHeld];
  if (Steps > 0) {
    for (int s = 0; s < Steps; ++s) {
      picks[s] = _mm512_load_si512(blk + 1 + 4 * s);
      w0[s] = _mm512_load_si512(blk + 2 + 4 * s);
      w1[s] = _mm512_load_si512(blk + 3 + 4 * s);
      w2[s] = _mm512_load_si512(blk + 4 + 4 * s);
    }
  }
  for (int y = y0; y < y1; ++y) {
    const std::uint8_t* window = src + y * row_stride + g.base;
    // Unsigned plans flip the window once; signed ones need the samples both
    // ways and flip each step's picks.
    __m512i a = _mm512_maskz_loadu_epi8(g.load_lo, window);
    __m512i b = _mm512_maskz_loadu_epi8(g.load_hi, window + 64);
    if (!Signed) {
      a = _mm512_xor_si512(a, flip);
      b = _mm512_xor_si512(b, flip);
    }
    __m512i s0 = start, s1 = zero, s2 = zero;
    for (int s = 0; s < steps; ++s) {
      const Block* step = blk + 1 + 4 * s;
      const __m512i pick = Steps > 0 ? picks[s] : _mm512_load_si512(step);
      const __m512i picked = _mm512_permutex2var_epi8(a, pick, b);
      const __m512i px = Signed ? _mm512_xor_si512(picked, flip) : picked;
      const __m512i top = Steps > 0 ? w2[s] : _mm512_load_si512(step + 3);
      s0 = _mm512_dpbusd_epi32(s0, Steps > 0 ? w0[s] : _mm512_load_si512(step + 1), px);
      s1 = _mm512_dpbusd_epi32(s1, Steps > 0 ? w1[s] : _mm512_load_si512(step + 2), px);
      s2 = Signed ? _mm512_dpbusd_epi32(s2, picked, top) : _mm512_dpbusd_epi32(s2, top, px);
    }
    __m512i sum = _mm512_add_epi32(_mm512_slli_epi32(s2, 8), s1);
    sum = _mm512_add_epi32(_mm512_slli_epi32(sum, 8), s0);
    sum = _mm512_max_epi32(_mm512_srai_epi32(sum, kPrecisionBits), zero);
    _mm_mask_storeu_epi8(out + static_cast<std::size_t>(y) * out_bytes + 3 * g.out_first, g.store,
                         _mm512_cvtusepi32_epi8(sum));
  }
}

template <bool Signed>
KANPR_AVX512 void horizontal_rows_avx512(const HorizontalPlan& plan, const std::uint8_t* src,
                                         std::int64_t row_stride, int rows, std::uint8_t* out) {
  // A few rows at a time run through every group, so a group's picks and
  // weights are loaded once for all of them.
  constexpr int kRowsAtOnce = 16;
  const Group* groups = plan.groups.data();
  const std::size_t ngroups = plan.groups.size();
  const Block* blocks = plan.blocks.data();
  const int out_bytes = 3 * plan.out_w;
  for (int y0 = 0; y0 < rows; y0 += kRowsAtOnce) {
    const int y1 = std::min(rows, y0 + kRowsAtOnce);
    for (std::size_t i = 0; i < ngroups; ++i) {
      const Group& g = groups[i];
      const Block* blk = blocks + g.block;
      // clang-format off
      switch (g.steps) {
        case 1: horizontal_group<1, Signed>(g, blk, src, row_stride, y0, y1, out, out_bytes); break;
        case 2: horizontal_group<2, Signed>(g, blk, src, row_stride, y0, y1, out, out_bytes); break;
        case 3: horizontal_group<3, Signed>(g, blk, src, row_stride, y0, y1, out, out_bytes); break;
        case 4: horizontal_group<4, Signed>(g, blk, src, row_stride, y0, y1, out, out_bytes); break;
        default: horizontal_group<0, Signed>(g, blk, src, row_stride, y0, y1, out, out_bytes); break;
      }
      // clang-format on
    }
  }
}

KANPR_AVX512 void vertical_rows_avx512(const std::uint8_t* src, std::int64_t row_stride,
                                       int row_bytes, const Weights& w, int row_first, int yy_first,
                                       int yy_last, std::uint8_t* out) {
  // Four source rows per step: the 16 bytes of each are spread so that lane
  // i holds byte i of the four rows, and the same three weight bytes apply to
  // every lane. As in the horizontal pass's signed plans, the two low bytes
  // multiply the samples read as signed (x - 128) and the signed top byte
  // multiplies them read as unsigned, which takes every weight within 23 bits
  // and a sign.
  alignas(64) std::uint8_t spread_bytes[64];
  for (int i = 0; i < 64; ++i) spread_bytes[i] = static_cast<std::uint8_t>(16 * (i % 4) + i / 4);
  const __m512i spread = _mm512_load_si512(spread_bytes);
  const __m512i zero = _mm512_setzero_si512(), flip = _mm512_set1_epi8(-128);
  std::vector<std::int32_t> pieces;  // per step: weight bytes 0, 1, 2 of its four taps
  for (int yy = yy_first; yy < yy_last; ++yy) {
    const int ymin = w.bounds[2 * yy] - row_first, taps = w.bounds[2 * yy + 1];
    const std::int32_t* k = &w.weights[static_cast<std::size_t>(yy) * w.ksize];
    const int steps = (taps + 3) / 4;
    pieces.assign(3 * static_cast<std::size_t>(steps), 0);
    // Wide windows' low-byte totals pass 31 bits; the sums are taken modulo
    // 2^32 as the vector lanes take them.
    std::uint32_t start = 1u << (kPrecisionBits - 1);
    for (int t = 0; t < taps; ++t) {
      start += 128u * static_cast<std::uint32_t>(k[t] & 0xffff);
      for (int piece = 0; piece < 3; ++piece) {
        pieces[3 * (t / 4) + piece] |= ((k[t] >> (8 * piece)) & 0xff) << (8 * (t % 4));
      }
    }
    const std::uint8_t* first = src + ymin * row_stride;
    std::uint8_t* dst = out + static_cast<std::size_t>(yy - yy_first) * row_bytes;
    for (int i = 0; i < row_bytes; i += 16) {
      const __mmask16 m = static_cast<__mmask16>(low_bits(row_bytes - i));
      __m512i s0 = _mm512_set1_epi32(static_cast<std::int32_t>(start)), s1 = zero, s2 = zero;
      for (int step = 0; step < steps; ++step) {
        const int rows = std::min(4, taps - 4 * step);
        const std::uint8_t* p = first + 4 * step * row_stride + i;
        __m512i four = zero;  // rows past the taps stay zero (their weights are zero)
        for (int r = 0; r < rows; ++r) {
          const auto lane = static_cast<__mmask16>(0xf << (4 * r));
          const __m128i bytes = _mm_maskz_loadu_epi8(m, p + r * row_stride);
          four = _mm512_mask_broadcast_i32x4(four, lane, bytes);
        }
        const __m512i picked = _mm512_permutexvar_epi8(spread, four);
        const __m512i px = _mm512_xor_si512(picked, flip);
        const std::int32_t* piece = &pieces[3 * static_cast<std::size_t>(step)];
        s0 = _mm512_dpbusd_epi32(s0, _mm512_set1_epi32(piece[0]), px);
        s1 = _mm512_dpbusd_epi32(s1, _mm512_set1_epi32(piece[1]), px);
        s2 = _mm512_dpbusd_epi32(s2, picked, _mm512_set1_epi32(piece[2]));
      }
      __m512i sum = _mm512_add_epi32(_mm512_slli_epi32(s2, 8), s1);
      sum = _mm512_add_epi32(_mm512_slli_epi32(sum, 8), s0);
      sum = _mm512_max_epi32(_mm512_srai_epi32(sum, kPrecisionBits), zero);
      _mm_mask_storeu_epi8(dst + i, m, _mm512_cvtusepi32_epi8(sum));
    }
  }
}

// x / 255 in float32 as a product with the reciprocal and one fused
// correction step: the division's correctly rounded quotient for every sample
// value 0..255 (checked by unit_division_matches on all of them), at a
// fraction of a vector division's cost.
constexpr float kInv255 = 1.0f / 255.0f;

bool unit_division_matches() {
  for (int i = 0; i < 256; ++i) {
    const float x = static_cast<float>(i);
    volatile float exact = x / 255.0f;
    const float q = x * kInv255;
    if (std::fma(std::fma(-q, 255.0f, x), kInv255, q) != exact) return false;
  }
  return true;
}

// Channel c of 16 pixels as floats divided by 255.
KANPR_AVX512 inline __m512 unit_samples(__m512i pick, __m512i pixels, bool divide) {
  const __m128i bytes = _mm512_castsi512_si128(_mm512_permutexvar_epi8(pick, pixels));
  const __m512 x = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(bytes));
  if (divide) return _mm512_div_ps(x, _mm512_set1_ps(255.0f));
  const __m512 inv = _mm512_set1_ps(kInv255);
  const __m512 q = _mm512_mul_ps(x, inv);
  return _mm512_fmadd_ps(_mm512_fnmadd_ps(q, _mm512_set1_ps(255.0f), x), inv, q);
}

KANPR_AVX512 void planes_reversed_avx512(const std::uint8_t* row, int width, float* p0, float* p1,
                                         float* p2) {
  // Lanes 0..15 pick channel c of 16 consecutive pixels.
  alignas(64) std::uint8_t picks[3][64];
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 64; ++i) picks[c][i] = static_cast<std::uint8_t>(i < 16 ? 3 * i + c : 0);
  }
  const __m512i pick0 = _mm512_load_si512(picks[0]), pick1 = _mm512_load_si512(picks[1]),
                pick2 = _mm512_load_si512(picks[2]);
  static const bool divide = !unit_division_matches();
  for (int x = 0; x < width; x += 16) {
    const int n = std::min(16, width - x);
    const __m512i v = _mm512_maskz_loadu_epi8(low_bits(3 * n), row + 3 * x);
    const __mmask16 m = static_cast<__mmask16>(low_bits(n));
    _mm512_mask_storeu_ps(p2 + x, m, unit_samples(pick0, v, divide));
    _mm512_mask_storeu_ps(p1 + x, m, unit_samples(pick1, v, divide));
    _mm512_mask_storeu_ps(p0 + x, m, unit_samples(pick2, v, divide));
  }
}

KANPR_AVX2 void horizontal_rows_avx2(const HorizontalPlan& plan, const std::uint8_t* src,
                                     std::int64_t row_stride, int rows, std::uint8_t* out) {
  constexpr int kRowsAtOnce = 8;
  constexpr char z = -1;
  const __m256i spread = _mm256_setr_epi8(0, z, 3, z, 1, z, 4, z, 2, z, 5, z, z, z, z, z,  //
                                          6, z, 9, z, 7, z, 10, z, 8, z, 11, z, z, z, z, z);
  const int round = 1 << (kPrecisionBits - 1);
  const __m256i start = _mm256_setr_epi32(round, round, round, 0, 0, 0, 0, 0);
  const __m256i zero = _mm256_setzero_si256();
  const std::size_t npixels = plan.pixels.size();
  const std::size_t out_bytes = 3 * static_cast<std::size_t>(plan.out_w);
  for (int y0 = 0; y0 < rows; y0 += kRowsAtOnce) {
    const int y1 = std::min(rows, y0 + kRowsAtOnce);
    for (std::size_t j = 0; j < npixels; ++j) {
      const Pixel& px = plan.pixels[j];
      const auto* w = reinterpret_cast<const __m256i*>(plan.weights[px.block].b);
      // The last pixel of a row stores its 3 bytes alone; the others store 4,
      // the fourth being overwritten by the next pixel.
      const bool last = j + 1 == npixels;
      for (int y = y0; y < y1; ++y) {
        const std::uint8_t* p = src + y * row_stride + px.base;
        __m256i hi = zero, lo = start;
        for (int s = 0; s < px.steps; ++s) {
          __m128i bytes;
          if (s < px.safe_from) {
            bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12 * s));
          } else {
            alignas(16) std::uint8_t tail[16] = {};
            const std::int64_t left = plan.in_bytes - px.base - 12 * s;
            std::memcpy(tail, p + 12 * s, static_cast<std::size_t>(left));
            bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
          }
          const __m256i v = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(bytes), spread);
          hi = _mm256_add_epi32(hi, _mm256_madd_epi16(v, _mm256_load_si256(w + 2 * s)));
          lo = _mm256_add_epi32(lo, _mm256_madd_epi16(v, _mm256_load_si256(w + 2 * s + 1)));
        }
        const __m256i sum = _mm256_add_epi32(_mm256_slli_epi32(hi, 15), lo);
        __m128i four = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
        four = _mm_srai_epi32(four, kPrecisionBits);
        four = _mm_packs_epi32(four, four);
        const auto bytes =
            static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(four, four)));
        std::uint8_t* dst = out + y * out_bytes + 3 * j;
        if (last) {
          std::memcpy(dst, &bytes, 3);
        } else {
          std::memcpy(dst, &bytes, 4);
        }
      }
    }
  }
}

// The plain loops, compiled for AVX2.
KANPR_AVX2 void vertical_rows_avx2(const std::uint8_t* src, std::int64_t row_stride, int row_bytes,
                                   const Weights& w, int row_first, int yy_first, int yy_last,
                                   std::uint8_t* out) {
  const U8View view{src, 0, row_bytes / 3, 3, row_stride, 3, 1};
  loops::vertical_rows<true>(view, w, row_first, yy_first, yy_last, out);
}

KANPR_AVX2 void planes_reversed_avx2(const std::uint8_t* row, int width, float* p0, float* p1,
                                     float* p2) {
  loops::planes_row(row, 3, 1, width, p0, p1, p2);
}

void horizontal_rows(const HorizontalPlan& plan, const std::uint8_t* src, std::int64_t row_stride,
                     int rows, std::uint8_t* out) {
  if (plan.level == kAvx512) {
    if (plan.is_signed) {
      horizontal_rows_avx512<true>(plan, src, row_stride, rows, out);
    } else {
      horizontal_rows_avx512<false>(plan, src, row_stride, rows, out);
    }
  } else {
    horizontal_rows_avx2(plan, src, row_stride, rows, out);
  }
}

void vertical_rows(const std::uint8_t* src, std::int64_t row_stride, int row_bytes,
                   const Weights& w, int row_first, int yy_first, int yy_last, std::uint8_t* out) {
  if (vector_level() == kAvx512) {
    vertical_rows_avx512(src, row_stride, row_bytes, w, row_first, yy_first, yy_last, out);
  } else {
    vertical_rows_avx2(src, row_stride, row_bytes, w, row_first, yy_first, yy_last, out);
  }
}

void planes_reversed(const std::uint8_t* row, int width, float* p0, float* p1, float* p2) {
  if (vector_level() == kAvx512) {
    planes_reversed_avx512(row, width, p0, p1, p2);
  } else {
    planes_reversed_avx2(row, width, p0, p1, p2);
  }
}

#else

namespace {
int supported() { return kPlainLoops; }
}  // namespace

// Never called: vector_level() is kPlainLoops here.
void horizontal_rows(const HorizontalPlan&, const std::uint8_t*, std::int64_t, int, std::uint8_t*) {
}
void vertical_rows(const std::uint8_t*, std::int64_t, int, const Weights&, int, int, int,
                   std::uint8_t*) {}
void planes_reversed(const std::uint8_t*, int, float*, float*, float*) {}

#endif

}  // namespace simd
}  // namespace kanpr::image
