// Pillow-exact bilinear resampling: triangle filter whose support widens with
// the reduction factor, 22-bit fixed-point weights, two passes through an
// 8-bit intermediate in the order Pillow picks, each pass skipped when its
// size is unchanged; then the reversed float planes are written in one sweep.
#include "kanpr/resize.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "resize_loops.hpp"
#include "resize_simd.hpp"

namespace kanpr::image {
namespace {

using loops::clip8;
using loops::kPrecisionBits;

struct Coeffs {
  int ksize = 0;
  std::vector<int> bounds;            // per output: first input index, tap count
  std::vector<std::int32_t> weights;  // per output: ksize fixed-point weights
};

double triangle(double x) {
  if (x < 0.0) x = -x;
  return x < 1.0 ? 1.0 - x : 0.0;
}

Coeffs precompute(int in_size, int out_size) {
  Coeffs c;
  const double scale = static_cast<double>(static_cast<float>(in_size)) / out_size;
  const double filterscale = scale < 1.0 ? 1.0 : scale;
  const double support = 1.0 * filterscale;
  c.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
  c.bounds.resize(2 * static_cast<size_t>(out_size));
  c.weights.assign(static_cast<size_t>(out_size) * c.ksize, 0);
  std::vector<double> k(c.ksize);
  for (int xx = 0; xx < out_size; ++xx) {
    const double center = (xx + 0.5) * scale;
    const double ss = 1.0 / filterscale;
    int xmin = static_cast<int>(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = static_cast<int>(center + support + 0.5);
    if (xmax > in_size) xmax = in_size;
    xmax -= xmin;
    double ww = 0.0;
    for (int x = 0; x < xmax; ++x) {
      const double w = triangle((x + xmin - center + 0.5) * ss);
      k[x] = w;
      ww += w;
    }
    std::int32_t* out = &c.weights[static_cast<size_t>(xx) * c.ksize];
    for (int x = 0; x < xmax; ++x) {
      const double v = ww != 0.0 ? k[x] / ww : k[x];
      out[x] = v < 0 ? static_cast<std::int32_t>(-0.5 + v * (1 << kPrecisionBits))
                     : static_cast<std::int32_t>(0.5 + v * (1 << kPrecisionBits));
    }
    c.bounds[2 * xx] = xmin;
    c.bounds[2 * xx + 1] = xmax;
  }
  return c;
}

// Below this many multiply-adds in all (a recogniser crop) starting threads
// costs more than it saves; a full-HD frame is around ten million.
constexpr double kMinParallelWork = 1 << 20;
constexpr int kMaxWorkers = 4;
// Output rows per band when one thread does the whole frame.
constexpr int kCacheBandRows = 32;

// Runs fn(first, last) over [0, n) in contiguous chunks: on the calling thread
// alone for small work, else on up to min(hardware threads, 4) threads. The
// threads live for this call only, so nothing lingers at exit or across fork.
template <class Fn>
void for_chunks(int n, double work, const Fn& fn) {
  static const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int parts = work < kMinParallelWork ? 1 : std::min({hardware, kMaxWorkers, n});
  if (parts <= 1) {
    if (n > 0) fn(0, n);
    return;
  }
  std::vector<std::exception_ptr> errors(parts);
  auto run = [&](int part) {
    try {
      fn(static_cast<int>(static_cast<std::int64_t>(n) * part / parts),
         static_cast<int>(static_cast<std::int64_t>(n) * (part + 1) / parts));
    } catch (...) {
      errors[part] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(parts - 1);
  for (int part = 1; part < parts; ++part) {
    try {
      threads.emplace_back(run, part);
    } catch (const std::system_error&) {
      run(part);  // no thread to be had: do that share here
    }
  }
  run(0);
  for (auto& t : threads) t.join();
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

// Horizontal pass over rows [row_first, row_first + rows) of `src`. Packed
// sources (3 bytes per pixel) get their own instance with constant strides.
template <bool kPacked>
void horizontal_rows(const U8View& src, const Coeffs& c, int row_first, int rows, int out_w,
                     std::uint8_t* out) {
  const std::int64_t col = kPacked ? 3 : src.col_stride, ch = kPacked ? 1 : src.chan_stride;
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t* row = src.data + (y + row_first) * src.row_stride;
    std::uint8_t* dst = out + static_cast<size_t>(y) * out_w * 3;
    for (int xx = 0; xx < out_w; ++xx) {
      const int xmin = c.bounds[2 * xx], xmax = c.bounds[2 * xx + 1];
      const std::int32_t* k = &c.weights[static_cast<size_t>(xx) * c.ksize];
      std::int32_t s0 = 1 << (kPrecisionBits - 1), s1 = s0, s2 = s0;
      const std::uint8_t* p = row + xmin * col;
      for (int x = 0; x < xmax; ++x, p += col) {
        s0 += p[0] * k[x];
        s1 += p[ch] * k[x];
        s2 += p[2 * ch] * k[x];
      }
      dst[3 * xx] = clip8(s0);
      dst[3 * xx + 1] = clip8(s1);
      dst[3 * xx + 2] = clip8(s2);
    }
  }
}

bool is_packed(const U8View& v) { return v.col_stride == 3 && v.chan_stride == 1; }

loops::Weights weights(const Coeffs& c) { return {c.bounds.data(), c.weights.data(), c.ksize}; }

// Scratch memory of the calling thread for the two passes' outputs (slots 0
// and 1), kept between calls so that the next frame of the same size neither
// fills nor faults in fresh pages; buffers above kKeptScratch bytes are let go
// after each call.
constexpr size_t kKeptScratch = size_t{16} << 20;

struct Scratch {
  std::unique_ptr<std::uint8_t[]> buf[2];
  size_t size[2] = {0, 0};
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

std::uint8_t* scratch_rows(int slot, int h, int w) {
  Scratch& s = scratch();
  const size_t n = static_cast<size_t>(h) * w * 3;
  if (s.size[slot] < n) {
    s.buf[slot].reset(new std::uint8_t[n]);  // left uninitialised: every byte is written
    s.size[slot] = n;
  }
  return s.buf[slot].get();
}

U8View packed(const std::uint8_t* data, int h, int w) {
  return {data, h, w, 3, static_cast<std::int64_t>(w) * 3, 3, 1};
}

void trim_scratch() {
  Scratch& s = scratch();
  for (int slot = 0; slot < 2; ++slot) {
    if (s.size[slot] > kKeptScratch) {
      s.buf[slot].reset();
      s.size[slot] = 0;
    }
  }
}

// Horizontal pass of `rows` rows from `row_first` on into scratch slot `slot`;
// `plan` is the vector kernel's plan for this pass, or null.
U8View horizontal(const U8View& src, const Coeffs& c, const simd::HorizontalPlan* plan,
                  int row_first, int rows, int out_w, int slot) {
  std::uint8_t* dst = scratch_rows(slot, rows, out_w);
  if (plan != nullptr && is_packed(src)) {
    simd::horizontal_rows(*plan, src.data + row_first * src.row_stride, src.row_stride, rows, dst);
  } else if (is_packed(src)) {
    horizontal_rows<true>(src, c, row_first, rows, out_w, dst);
  } else {
    horizontal_rows<false>(src, c, row_first, rows, out_w, dst);
  }
  return packed(dst, rows, out_w);
}

// Vertical pass for output rows [yy_first, yy_last) into scratch slot `slot`.
U8View vertical(const U8View& src, const Coeffs& c, int row_first, int yy_first, int yy_last,
                int slot) {
  const int w = static_cast<int>(src.width);
  std::uint8_t* dst = scratch_rows(slot, yy_last - yy_first, w);
  if (is_packed(src) && simd::available()) {
    simd::vertical_rows(src.data, src.row_stride, w * 3, weights(c), row_first, yy_first, yy_last,
                        dst);
  } else if (is_packed(src)) {
    loops::vertical_rows<true>(src, weights(c), row_first, yy_first, yy_last, dst);
  } else {
    loops::vertical_rows<false>(src, weights(c), row_first, yy_first, yy_last, dst);
  }
  return packed(dst, yy_last - yy_first, w);
}

}  // namespace

void prepare_planar_reversed(const U8View& given, int out_h, int out_w, float* dst) {
  // A channel-reversed view of packed pixels (an RGB array read as BGR) is
  // the packed pixels themselves with the first and last output planes
  // swapped: the resampling treats the three channels alike.
  const bool reversed = given.col_stride == 3 && given.chan_stride == -1;
  const U8View src =
      reversed ? U8View{given.data - 2, given.height, given.width, 3, given.row_stride, 3, 1}
               : given;
  const int in_h = static_cast<int>(src.height), in_w = static_cast<int>(src.width);
  const bool need_h = out_w != in_w, need_v = out_h != in_h;
  // Pillow runs the vertical pass first when it shrinks the rows this much.
  const bool vertical_first = need_h && need_v && in_h > out_h && 2 * (in_w - out_w) < in_h - out_h;
  const Coeffs hor = need_h ? precompute(in_w, out_w) : Coeffs{};
  const Coeffs ver = need_v ? precompute(in_h, out_h) : Coeffs{};
  const double rows_per_out = vertical_first ? 1.0 : static_cast<double>(in_h) / out_h;
  const double cols_per_out = vertical_first ? static_cast<double>(in_w) / out_w : 1.0;
  const double work =
      3.0 * out_h * out_w * (1.0 + rows_per_out * hor.ksize + cols_per_out * ver.ksize);

  // The vector kernels' plan of the horizontal pass, when they can take it.
  std::shared_ptr<const simd::HorizontalPlan> plan;
  if (need_h && simd::available()) {
    plan = simd::horizontal_plan(weights(hor), in_w, out_w);
  }
  const size_t plane = static_cast<size_t>(out_h) * out_w;
  float* r_plane = reversed ? dst + 2 * plane : dst;  // gets channel 2 of src
  float* g_plane = dst + plane;                       // gets channel 1 of src
  float* b_plane = reversed ? dst : dst + 2 * plane;  // gets channel 0 of src
  // Each band of output rows goes through both passes and the float write on
  // its own, so bands can run in parallel without waiting for one another; a
  // band of the horizontal-first order resamples the few source rows its
  // neighbours' windows share as well.
  auto band_of_rows = [&](int first, int last) {
    const int rows = last - first;
    U8View band{src.data + first * src.row_stride,
                rows,
                in_w,
                3,
                src.row_stride,
                src.col_stride,
                src.chan_stride};
    if (vertical_first) {
      band = horizontal(vertical(src, ver, 0, first, last, 0), hor, plan.get(), 0, rows, out_w, 1);
    } else if (need_h && need_v) {
      // Only the rows that the vertical pass reads get the horizontal pass.
      const int row_first = ver.bounds[2 * first];
      const int row_end = ver.bounds[2 * last - 2] + ver.bounds[2 * last - 1];
      const U8View a = horizontal(src, hor, plan.get(), row_first, row_end - row_first, out_w, 0);
      band = vertical(a, ver, row_first, first, last, 1);
    } else if (need_h) {
      band = horizontal(src, hor, plan.get(), first, rows, out_w, 0);
    } else if (need_v) {
      band = vertical(src, ver, 0, first, last, 0);
    }
    const bool vector_write = is_packed(band) && simd::available();
    for (int y = 0; y < rows; ++y) {
      const std::uint8_t* row = band.data + y * band.row_stride;
      const size_t base = static_cast<size_t>(first + y) * out_w;
      if (vector_write) {
        simd::planes_reversed(row, out_w, r_plane + base, g_plane + base, b_plane + base);
      } else {
        loops::planes_row(row, band.col_stride, band.chan_stride, out_w, r_plane + base,
                          g_plane + base, b_plane + base);
      }
    }
    trim_scratch();
  };
  if (simd::available() && is_packed(src)) {
    // The vector kernels resample a full-HD frame in one to three
    // milliseconds on one core; extra threads would mostly compete with the
    // inference runtime's own, which keep spinning after a run. So one
    // thread, in bands of output rows whose intermediate rows stay in the
    // core's cache between the two passes.
    for (int first = 0; first < out_h; first += kCacheBandRows) {
      band_of_rows(first, std::min(out_h, first + kCacheBandRows));
    }
  } else {
    for_chunks(out_h, work, band_of_rows);
  }
}

}  // namespace kanpr::image
