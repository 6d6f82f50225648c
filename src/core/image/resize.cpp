// Pillow-exact resampling: the filter's coefficients over the source box
// (support widened by the reduction factor, 22-bit fixed-point weights), two
// passes through an 8-bit intermediate in the order Pillow picks, each pass
// skipped when Pillow skips it; each band of output rows is then handed to a
// writer: reversed float planes for the engines, packed bytes otherwise.
#include "kanpr/resize.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <numbers>
#include <system_error>
#include <thread>
#include <utility>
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

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x = x * std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos(double x) { return -3.0 <= x && x < 3.0 ? sinc(x) * sinc(x / 3) : 0.0; }

// Weights of out_size outputs over [in0, in1) of in_size inputs, with
// Pillow's arithmetic: the span in single precision, the rest in double.
Coeffs precompute(int in_size, float in0, float in1, int out_size, Filter f) {
  Coeffs c;
  double (*const filter)(double) = f == Filter::kLanczos ? lanczos : triangle;
  const double scale = static_cast<double>(in1 - in0) / out_size;
  const double filterscale = scale < 1.0 ? 1.0 : scale;
  const double support = filter_support(f) * filterscale;
  c.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
  c.bounds.resize(2 * static_cast<size_t>(out_size));
  c.weights.assign(static_cast<size_t>(out_size) * c.ksize, 0);
  std::vector<double> k(c.ksize);
  const double ss = 1.0 / filterscale;
  for (int xx = 0; xx < out_size; ++xx) {
    const double center = in0 + (xx + 0.5) * scale;
    int xmin = static_cast<int>(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = static_cast<int>(center + support + 0.5);
    if (xmax > in_size) xmax = in_size;
    xmax -= xmin;
    double ww = 0.0;
    for (int x = 0; x < xmax; ++x) {
      const double w = filter((x + xmin - center + 0.5) * ss);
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

loops::Weights weights(const Coeffs& c) { return {c.bounds.data(), c.weights.data(), c.ksize}; }

// One direction's resampling: its weights, whether the vector kernels take
// them, and the horizontal kernel's plan when it is the horizontal one.
struct Direction {
  Coeffs coeffs;
  bool vector = false;
  std::shared_ptr<const simd::HorizontalPlan> plan;  // null: the plain loops
};

// The weights depend on the sizes, the box and the filter alone, so the
// directions used last are kept: a detector resizes every frame the same way,
// with the crops of a frame's plates (each of its own width) in between, and a
// server previews pictures of a camera's one size.
std::shared_ptr<const Direction> direction(int in_size, float in0, float in1, int out_size,
                                           Filter f, bool horizontal) {
  struct Key {
    int in_size, out_size;
    float in0, in1;
    Filter f;
    bool horizontal;
    int level;
    bool operator==(const Key&) const = default;
  };
  constexpr std::size_t kKept = 64;
  static std::mutex lock;
  static std::list<std::pair<Key, std::shared_ptr<const Direction>>> kept;
  const Key key{in_size, out_size, in0, in1, f, horizontal, vector_level()};
  {
    std::lock_guard<std::mutex> hold(lock);
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->first == key) {
        kept.splice(kept.begin(), kept, it);
        return it->second;
      }
    }
  }
  auto built = std::make_shared<Direction>();
  built->coeffs = precompute(in_size, in0, in1, out_size, f);
  const loops::Weights w = weights(built->coeffs);
  built->vector = simd::available() && simd::takes(w, out_size);
  if (built->vector && horizontal) built->plan = simd::horizontal_plan(w, in_size, out_size);
  std::shared_ptr<const Direction> shared = std::move(built);
  std::lock_guard<std::mutex> hold(lock);
  kept.emplace_front(key, shared);
  if (kept.size() > kKept) kept.pop_back();
  return shared;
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

// Horizontal pass of `rows` rows from `row_first` on into scratch slot `slot`.
U8View horizontal(const U8View& src, const Direction& d, int row_first, int rows, int out_w,
                  int slot) {
  std::uint8_t* dst = scratch_rows(slot, rows, out_w);
  if (d.plan != nullptr && is_packed(src)) {
    simd::horizontal_rows(*d.plan, src.data + row_first * src.row_stride, src.row_stride, rows,
                          dst);
  } else if (is_packed(src)) {
    horizontal_rows<true>(src, d.coeffs, row_first, rows, out_w, dst);
  } else {
    horizontal_rows<false>(src, d.coeffs, row_first, rows, out_w, dst);
  }
  return packed(dst, rows, out_w);
}

// Vertical pass for output rows [yy_first, yy_last) into scratch slot `slot`.
U8View vertical(const U8View& src, const Direction& d, int row_first, int yy_first, int yy_last,
                int slot) {
  const int w = static_cast<int>(src.width);
  std::uint8_t* dst = scratch_rows(slot, yy_last - yy_first, w);
  const loops::Weights c = weights(d.coeffs);
  if (is_packed(src) && d.vector) {
    simd::vertical_rows(src.data, src.row_stride, w * 3, c, row_first, yy_first, yy_last, dst);
  } else if (is_packed(src)) {
    loops::vertical_rows<true>(src, c, row_first, yy_first, yy_last, dst);
  } else {
    loops::vertical_rows<false>(src, c, row_first, yy_first, yy_last, dst);
  }
  return packed(dst, yy_last - yy_first, w);
}

// Resamples the `box` region of `src` to out_h x out_w with filter `f` as
// Pillow's ImagingResample does, handing each band of output rows to
// write(first_row, band), whose rows are the output's rows from first_row on.
// `write_work`: the writer's cost per output sample in multiply-adds, for the
// choice of threads.
template <class Write>
void resample(const U8View& src, const Box& box, int out_h, int out_w, Filter f, double write_work,
              const Write& write) {
  const int in_h = static_cast<int>(src.height), in_w = static_cast<int>(src.width);
  const bool need_h = out_w != in_w || box.x0 != 0 || box.x1 != out_w;
  const bool need_v = out_h != in_h || box.y0 != 0 || box.y1 != out_h;
  // Pillow runs the vertical pass first when it shrinks the rows this much.
  const bool vertical_first = need_h && need_v && in_h > out_h && 2 * (in_w - out_w) < in_h - out_h;
  const auto hor = need_h ? direction(in_w, box.x0, box.x1, out_w, f, true) : nullptr;
  const auto ver = need_v ? direction(in_h, box.y0, box.y1, out_h, f, false) : nullptr;
  const double rows_per_out = vertical_first ? 1.0 : static_cast<double>(in_h) / out_h;
  const double cols_per_out = vertical_first ? static_cast<double>(in_w) / out_w : 1.0;
  const double work = 3.0 * out_h * out_w *
                      (write_work + (hor ? rows_per_out * hor->coeffs.ksize : 0) +
                       (ver ? cols_per_out * ver->coeffs.ksize : 0));

  // Each band of output rows goes through both passes and the write on its
  // own, so bands can run in parallel without waiting for one another; a band
  // of the horizontal-first order resamples the few source rows its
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
      band = horizontal(vertical(src, *ver, 0, first, last, 0), *hor, 0, rows, out_w, 1);
    } else if (need_h && need_v) {
      // Only the rows that the vertical pass reads get the horizontal pass.
      const std::vector<int>& bounds = ver->coeffs.bounds;
      const int row_first = bounds[2 * first];
      const int row_end = bounds[2 * last - 2] + bounds[2 * last - 1];
      const U8View a = horizontal(src, *hor, row_first, row_end - row_first, out_w, 0);
      band = vertical(a, *ver, row_first, first, last, 1);
    } else if (need_h) {
      band = horizontal(src, *hor, first, rows, out_w, 0);
    } else if (need_v) {
      band = vertical(src, *ver, 0, first, last, 0);
    }
    write(first, band);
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

}  // namespace

double filter_support(Filter f) { return f == Filter::kLanczos ? 3.0 : 1.0; }

void prepare_planar_reversed(const U8View& given, int out_h, int out_w, float* dst) {
  // A channel-reversed view of packed pixels (an RGB array read as BGR) is
  // the packed pixels themselves with the first and last output planes
  // swapped: the resampling treats the three channels alike.
  const bool reversed = given.col_stride == 3 && given.chan_stride == -1;
  const U8View src =
      reversed ? U8View{given.data - 2, given.height, given.width, 3, given.row_stride, 3, 1}
               : given;
  const Box whole{0, 0, static_cast<float>(src.width), static_cast<float>(src.height)};
  const size_t plane = static_cast<size_t>(out_h) * out_w;
  float* r_plane = reversed ? dst + 2 * plane : dst;  // gets channel 2 of src
  float* g_plane = dst + plane;                       // gets channel 1 of src
  float* b_plane = reversed ? dst : dst + 2 * plane;  // gets channel 0 of src
  resample(src, whole, out_h, out_w, Filter::kBilinear, 1.0, [&](int first, const U8View& band) {
    const bool vector_write = is_packed(band) && simd::available();
    for (int y = 0; y < band.height; ++y) {
      const std::uint8_t* row = band.data + y * band.row_stride;
      const size_t base = static_cast<size_t>(first + y) * out_w;
      if (vector_write) {
        simd::planes_reversed(row, out_w, r_plane + base, g_plane + base, b_plane + base);
      } else {
        loops::planes_row(row, band.col_stride, band.chan_stride, out_w, r_plane + base,
                          g_plane + base, b_plane + base);
      }
    }
  });
}

void resize_rgb8(const U8View& src, const Box& box, int out_h, int out_w, Filter f,
                 std::uint8_t* dst) {
  const size_t row_bytes = static_cast<size_t>(out_w) * 3;
  resample(src, box, out_h, out_w, f, 0.0,
           [&](int first, const U8View& band) { pack(band, dst + first * row_bytes, false); });
}

}  // namespace kanpr::image
