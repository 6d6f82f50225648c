/*
 * Moves pixels between NumPy uint8 images and Pillow pictures. borrow_image8 wraps an existing
 * array without copying, and Image8::region turns bounds into a strided view using the array's own
 * strides. picture_from_view and rgb_picture_to_bgr copy through image::pack with the GIL
 * released. One fills a fresh bytes object for Image.frombytes; the other fills a new C-contiguous
 * array.
 */
#include "kanpr/picture.hpp"

#include <string>

#include "kanpr/py.hpp"

namespace kanpr::picture {

namespace {
constexpr const char* kPictureSizeMismatchText = "picture data does not match its size";
}  // namespace

image::U8View Image8::region(std::int64_t top, std::int64_t left, std::int64_t bottom,
                             std::int64_t right) const {
  const auto* base = static_cast<const std::uint8_t*>(array_.data());
  // For uint8, strides in elements equal strides in bytes. In a C-contiguous 480 x 640 x 3 array
  // they are 1920, 3 and 1, so region(10, 20, ...) starts 10*1920 + 20*3 = 19260 bytes in. The
  // bounds are not checked here.
  const std::int64_t rs = array_.stride(0), cs = array_.stride(1), ks = array_.stride(2);
  return image::U8View{
      base + top * rs + left * cs, bottom - top, right - left, channels(), rs, cs, ks};
}

std::optional<Image8> borrow_image8(nb::handle np, nb::handle obj) {
  if (!nb::isinstance(obj, np.attr("ndarray"))) return std::nullopt;
  Array8 array;
  // With convert=false, a wrong dtype, rank or device answers nullopt instead of a converted copy.
  if (!nb::try_cast(obj, array, /*convert=*/false)) return std::nullopt;
  return Image8(std::move(array));
}

nb::object picture_from_view(nb::handle image_module, const image::U8View& view) {
  const Py_ssize_t size = static_cast<Py_ssize_t>(view.height * view.width * view.channels);
  // A null source pointer makes an uninitialised bytes object of h*w*c bytes, filled in place
  // below before it is used.
  nb::object data = nb::steal(PyBytes_FromStringAndSize(nullptr, size));
  if (!data.is_valid()) throw nb::python_error();
  auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(data.ptr()));
  {
    nb::gil_scoped_release unlocked;
    image::pack(view, out, /*reverse_channels=*/false);
  }
  // frombytes takes (width, height).
  return image_module.attr("frombytes")("RGB", nb::make_tuple(view.width, view.height), data);
}

nb::object rgb_picture_to_bgr(nb::handle np, nb::handle picture) {
  // Pillow's size is (width, height).
  nb::tuple size = nb::borrow<nb::tuple>(picture.attr("size"));
  const auto width = nb::cast<std::int64_t>(size[0]);
  const auto height = nb::cast<std::int64_t>(size[1]);
  nb::object data = picture.attr("tobytes")();
  char* bytes = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &length) != 0) throw nb::python_error();
  // The length check is what rejects other modes: RGBA, at 4 bytes per pixel, raises ValueError.
  if (length != height * width * 3) raise(PyExc_ValueError, kPictureSizeMismatchText);

  nb::object out = np.attr("empty")(nb::make_tuple(height, width, 3), "uint8");
  // out is fresh and C-contiguous, so the cast succeeds without copying, and target writes into
  // out's memory.
  auto target = nb::cast<nb::ndarray<std::uint8_t, nb::ndim<3>, nb::c_contig>>(out, false);
  // The source rows are width*3 bytes apart, pixels 3 bytes apart and channels 1 byte apart.
  const image::U8View src{
      reinterpret_cast<const std::uint8_t*>(bytes), height, width, 3, width * 3, 3, 1};
  {
    nb::gil_scoped_release unlocked;
    image::pack(src, target.data(), /*reverse_channels=*/true);
  }
  return out;
}

}  // namespace kanpr::picture
