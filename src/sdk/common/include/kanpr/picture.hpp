// Moves between NumPy image arrays and Pillow pictures with the pixel work in
// C++ (GIL released). The NumPy and Pillow modules are passed in by the caller,
// which keeps them as its own late-bound module globals.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <optional>

#include "kanpr/pixels.hpp"

namespace kanpr::picture {
namespace nb = nanobind;

using Array8 = nb::ndarray<const std::uint8_t, nb::ndim<3>, nb::device::cpu>;

// A height x width x channels array of 8-bit samples, borrowed without copying.
class Image8 {
 public:
  explicit Image8(Array8 array) : array_(std::move(array)) {}
  std::int64_t height() const { return static_cast<std::int64_t>(array_.shape(0)); }
  std::int64_t width() const { return static_cast<std::int64_t>(array_.shape(1)); }
  std::int64_t channels() const { return static_cast<std::int64_t>(array_.shape(2)); }
  // Rows [top, bottom) and columns [left, right); bounds must lie inside the image.
  image::U8View region(std::int64_t top, std::int64_t left, std::int64_t bottom,
                       std::int64_t right) const;
  image::U8View whole() const { return region(0, 0, height(), width()); }

 private:
  Array8 array_;
};

// Borrows `obj` when it is a numpy.ndarray (or subclass) of shape H x W x C and
// dtype uint8 that can be read in place; nullopt otherwise.
std::optional<Image8> borrow_image8(nb::handle np, nb::handle obj);

// A Pillow picture of mode "RGB" made from the view's bytes as they are (the
// channels keep their order, as Image.fromarray would keep them). The view must
// have three channels.
nb::object picture_from_view(nb::handle image_module, const image::U8View& view);

// A new C-contiguous H x W x 3 uint8 array of a mode "RGB" picture with its
// channels reversed (red-green-blue to blue-green-red).
nb::object rgb_picture_to_bgr(nb::handle np, nb::handle picture);

}  // namespace kanpr::picture
