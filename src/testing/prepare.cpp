// The resampling of the core library, callable on its own at each level of
// vector kernels: the engines' fused preparation, the packed resize and the
// thumbnail geometry.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include <tuple>

#include "kanpr/arrays.hpp"
#include "kanpr/engine.hpp"
#include "kanpr/py.hpp"
#include "kanpr/resize.hpp"
#include "kanpr/thumbnail.hpp"

namespace nb = nanobind;

namespace {
using Image = nb::ndarray<const std::uint8_t, nb::ndim<3>, nb::device::cpu>;
using kanpr::image::Filter;

// A view of `image` (height x width x 3 bytes, any strides), checked together
// with the output sizes.
kanpr::image::U8View view_of(const Image& image, int out_h, int out_w) {
  if (image.shape(2) != 3 || image.shape(0) == 0 || image.shape(1) == 0 || out_h <= 0 ||
      out_w <= 0) {
    throw nb::value_error("expected a non-empty height x width x 3 image and positive sizes");
  }
  return {image.data(),
          static_cast<std::int64_t>(image.shape(0)),
          static_cast<std::int64_t>(image.shape(1)),
          3,
          image.stride(0),
          image.stride(1),
          image.stride(2)};
}

// Runs fn() with the GIL released and the vector kernels capped at `level`
// (0: the plain loops, 1: AVX2, 2: AVX-512).
template <class Fn>
void at_level(int level, const Fn& fn) {
  nb::gil_scoped_release unlocked;
  kanpr::image::cap_vector_level(level);
  fn();
  kanpr::image::cap_vector_level(kanpr::image::kAvx512);
}

// Pillow's numbers of the filters.
Filter filter_of(int pillow_filter) {
  if (pillow_filter == 1) return Filter::kLanczos;
  if (pillow_filter == 2) return Filter::kBilinear;
  throw nb::value_error("expected Image.LANCZOS or Image.BILINEAR");
}

// 3 x out_h x out_w float32 planes of `image`.
nb::object prepare(Image image, int out_h, int out_w, int level) {
  const auto view = view_of(image, out_h, out_w);
  nb::object out = kanpr::import("numpy").attr("empty")(nb::make_tuple(3, out_h, out_w), "float32");
  auto* dst = kanpr::arrays::data<float>(out);
  at_level(level, [&] { kanpr::image::prepare_planar_reversed(view, out_h, out_w, dst); });
  return out;
}

// out_h x out_w x 3 bytes: the `box` region of `image` resampled with a
// Pillow filter.
nb::object resize(Image image, std::tuple<float, float, float, float> box, int out_h, int out_w,
                  int filter, int level) {
  const auto view = view_of(image, out_h, out_w);
  const auto [x0, y0, x1, y1] = box;
  if (!(0 <= x0 && x0 <= x1 && x1 <= view.width && 0 <= y0 && y0 <= y1 && y1 <= view.height)) {
    throw nb::value_error("expected a box within the image");
  }
  const Filter f = filter_of(filter);
  nb::object out = kanpr::import("numpy").attr("empty")(nb::make_tuple(out_h, out_w, 3), "uint8");
  auto* dst = kanpr::arrays::data<std::uint8_t>(out);
  at_level(level, [&] { kanpr::image::resize_rgb8(view, {x0, y0, x1, y1}, out_h, out_w, f, dst); });
  return out;
}

// None when the picture stays as it is, else ((width, height), (factor_x,
// factor_y), reduce_box, box).
nb::object thumbnail(int width, int height, int max_w, int max_h, int filter, double gap) {
  const auto t = kanpr::image::thumbnail(width, height, max_w, max_h, filter_of(filter), gap);
  if (t.keep) return nb::none();
  const auto [l, u, r, b] = t.reduce_box;
  return nb::make_tuple(nb::make_tuple(t.out_w, t.out_h), nb::make_tuple(t.factor_x, t.factor_y),
                        nb::make_tuple(l, u, r, b),
                        nb::make_tuple(t.box.x0, t.box.y0, t.box.x1, t.box.y1));
}
}  // namespace

void register_prepare(nb::module_& m) {
  m.def("prepare", &prepare, nb::arg("image"), nb::arg("out_h"), nb::arg("out_w"),
        nb::arg("level"));
  m.def("resize", &resize, nb::arg("image"), nb::arg("box"), nb::arg("out_h"), nb::arg("out_w"),
        nb::arg("filter"), nb::arg("level"));
  m.def("thumbnail", &thumbnail, nb::arg("width"), nb::arg("height"), nb::arg("max_w"),
        nb::arg("max_h"), nb::arg("filter"), nb::arg("reducing_gap"));
  m.attr("VECTOR_LEVEL") = kanpr::image::vector_level();
}
