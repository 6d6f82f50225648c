// The fused image preparation of the core library, callable on its own at
// each level of vector kernels.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "../core/image/resize_simd.hpp"
#include "kanpr/arrays.hpp"
#include "kanpr/engine.hpp"
#include "kanpr/py.hpp"
#include "kanpr/resize.hpp"

namespace nb = nanobind;

namespace {
using Image = nb::ndarray<const std::uint8_t, nb::ndim<3>, nb::device::cpu>;

// 3 x out_h x out_w float32 planes of `image` (height x width x 3 bytes, any
// strides), made with the vector kernels of at most `level` (0: the plain
// loops, 1: AVX2, 2: AVX-512) that the processor has.
nb::object prepare(Image image, int out_h, int out_w, int level) {
  if (image.shape(2) != 3 || image.shape(0) == 0 || image.shape(1) == 0 || out_h <= 0 ||
      out_w <= 0) {
    throw nb::value_error("expected a non-empty height x width x 3 image and positive sizes");
  }
  nb::object out = kanpr::import("numpy").attr("empty")(nb::make_tuple(3, out_h, out_w), "float32");
  auto* dst = kanpr::arrays::data<float>(out);
  const kanpr::image::U8View view{image.data(),
                                  static_cast<std::int64_t>(image.shape(0)),
                                  static_cast<std::int64_t>(image.shape(1)),
                                  3,
                                  image.stride(0),
                                  image.stride(1),
                                  image.stride(2)};
  nb::gil_scoped_release unlocked;
  kanpr::image::simd::limit(level);
  kanpr::image::prepare_planar_reversed(view, out_h, out_w, dst);
  kanpr::image::simd::limit(kanpr::image::simd::kAvx512);
  return out;
}
}  // namespace

void register_prepare(nb::module_& m) {
  m.def("prepare", &prepare, nb::arg("image"), nb::arg("out_h"), nb::arg("out_w"),
        nb::arg("level"));
  m.attr("VECTOR_LEVEL") = kanpr::image::simd::level();
}
