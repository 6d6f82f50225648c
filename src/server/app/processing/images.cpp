// _save_detection_images: the JPEG files of one stored detection in the
// results folder's "images" folder: the whole picture, a preview fitted into
// 480 x 480 and one crop per plate box with a margin of a tenth of its larger
// side. Readers find the files by these names, which are stored with the
// detection.
#include <algorithm>
#include <array>
#include <cstdint>

#include "kanpr/private_files.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/resize.hpp"
#include "kanpr/thumbnail.hpp"
#include "kanpr/truth.hpp"
#include "processing.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kImagesFolder = "images";
constexpr int kPreviewSide = 480;
constexpr double kReducingGap = 2.0;  // Image.thumbnail's default
constexpr int kPictureQuality = 80;
constexpr int kCropQuality = 85;
constexpr double kCropMargin = 0.1;
constexpr const char* kSaveError = "Image save error: {}";
constexpr const char* kTooManyValues = "too many values to unpack (expected 4)";
constexpr const char* kNotEnoughValues = "not enough values to unpack (expected 4, got {})";

// The folder is owner-only already; the file is narrowed too, so it stays
// private wherever it is copied or moved with its mode.
void save_jpeg(nb::handle picture, nb::handle folder, const std::string& name, int quality) {
  nb::str path = file_in(folder, nb::str(name.c_str()));
  picture.attr("save")(path, "JPEG", nb::arg("quality") = quality);
  tighten_mode(path, kOwnerOnlyFile);
}

// A Python int as a C++ integer (OverflowError beyond 64 bits).
std::int64_t int64_of(nb::handle value) {
  const long long v = PyLong_AsLongLong(value.ptr());
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

// The four values of a box as whole pixels, each truncated toward zero.
std::array<std::int64_t, 4> box_pixels(nb::handle box) {
  nb::list values(box);
  const size_t n = nb::len(values);
  if (n > 4) raise(PyExc_ValueError, kTooManyValues);
  if (n < 4) raise(PyExc_ValueError, nb::cast<std::string>(pyfmt::fill(kNotEnoughValues, n)));
  nb::object to_int = import("builtins").attr("int");
  std::array<std::int64_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) out[i] = int64_of(to_int(values[i]));
  return out;
}

// The preview: the picture as img.copy().thumbnail((480, 480), Image.LANCZOS)
// leaves it, byte for byte. A plain RGB picture (what process_image makes) is
// resampled here with the GIL released, after Pillow's own integer
// reduction where thumbnail makes one; anything else (another mode, an empty
// picture, a file-backed one whose draft step thumbnail would use) goes
// through Pillow.
nb::object preview_of(nb::handle img) {
  nb::object image = mod.attr("Image");
  nb::object size = img.attr("size");
  const int width = nb::cast<int>(size[0]), height = nb::cast<int>(size[1]);
  if (!nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(img.ptr()))).is(image.attr("Image")) ||
      nb::cast<std::string>(img.attr("mode")) != "RGB" || width <= 0 || height <= 0) {
    nb::object preview = img.attr("copy")();
    preview.attr("thumbnail")(nb::make_tuple(kPreviewSide, kPreviewSide), image.attr("LANCZOS"));
    return preview;
  }
  const auto t = image::thumbnail(width, height, kPreviewSide, kPreviewSide,
                                  image::Filter::kLanczos, kReducingGap);
  if (t.keep) return nb::borrow(img);
  nb::object src = nb::borrow(img);
  if (t.factor_x > 1 || t.factor_y > 1) {
    const auto [left, upper, right, lower] = t.reduce_box;
    src = img.attr("reduce")(nb::make_tuple(t.factor_x, t.factor_y),
                             nb::arg("box") = nb::make_tuple(left, upper, right, lower));
  }
  nb::object src_size = src.attr("size");
  const int w = nb::cast<int>(src_size[0]), h = nb::cast<int>(src_size[1]);
  nb::object pixels = src.attr("tobytes")();
  const auto* in = reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(pixels.ptr()));
  if (in == nullptr) throw nb::python_error();
  // A fresh bytes object is written in place before anyone else sees it.
  nb::object out =
      nb::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(t.out_w) * t.out_h * 3));
  if (!out.is_valid()) throw nb::python_error();
  auto* dst = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.ptr()));
  {
    nb::gil_scoped_release unlocked;
    const image::U8View view{in, h, w, 3, static_cast<std::int64_t>(w) * 3, 3, 1};
    image::resize_rgb8(view, t.box, t.out_h, t.out_w, image::Filter::kLanczos, dst);
  }
  nb::object preview = image.attr("frombytes")("RGB", nb::make_tuple(t.out_w, t.out_h), out);
  // The picture's own information goes along, as with copy(): the JPEG
  // writer takes a comment from it.
  preview.attr("info") = img.attr("info").attr("copy")();
  return preview;
}

void save_crops(nb::handle img, nb::handle bboxes, nb::handle folder, const std::string& id,
                nb::dict& paths) {
  nb::object size = img.attr("size");
  const std::int64_t w = int64_of(size[0]);
  const std::int64_t h = int64_of(size[1]);
  nb::list crops;
  size_t i = 0;
  for (nb::handle box : bboxes) {
    auto [left, top, right, bottom] = box_pixels(box);
    const auto pad =
        static_cast<std::int64_t>(double(std::max(right - left, bottom - top)) * kCropMargin);
    nb::object crop = img.attr("crop")(
        nb::make_tuple(std::max<std::int64_t>(0, left - pad), std::max<std::int64_t>(0, top - pad),
                       std::min(w, right + pad), std::min(h, bottom + pad)));
    const std::string name = id + "_crop_" + std::to_string(i++) + ".jpg";
    save_jpeg(crop, folder, name, kCropQuality);
    crops.append(nb::str(name.c_str()));
  }
  // Crops are listed by file, from 0 while they exist: crops of an earlier
  // history under the same id (its database removed) must not pass for these.
  for (;; ++i) {
    nb::str stale = file_in(folder, nb::str((id + "_crop_" + std::to_string(i) + ".jpg").c_str()));
    if (!file_exists(stale)) break;
    remove_file(stale);
  }
  paths["crops"] = crops;
}

nb::dict save_detection_images(nb::handle img, nb::handle bboxes, nb::handle detection_id) {
  nb::dict paths;
  nb::object results_dir = mod.attr("state").attr("results_dir");
  if (results_dir.is_none() || !truthy(results_dir) || detection_id.is_none() ||
      !truthy(detection_id))
    return paths;
  nb::object folder = mod.attr("Path")(results_dir) / nb::str(kImagesFolder);
  private_folder(folder);
  const std::string id = nb::cast<std::string>(nb::str(detection_id));
  try {
    const std::string full = id + "_full.jpg";
    save_jpeg(img, folder, full, kPictureQuality);
    paths["full"] = full;
    nb::object preview = preview_of(img);
    const std::string thumb = id + "_thumb.jpg";
    save_jpeg(preview, folder, thumb, kPictureQuality);
    paths["thumbnail"] = thumb;
    save_crops(img, bboxes, folder, id, paths);
  } catch (nb::python_error& e) {
    // A picture the disk cannot take fails the whole detection, which is
    // then not stored: a stored one always has its pictures.
    if (!is_ordinary_error(e) || is_storage_error(e.value())) throw;
    log(pyfmt::fill(kSaveError, nb::str(e.value())), "warning");
  }
  return paths;
}

}  // namespace

nb::object save_pictures(nb::handle img, nb::handle bboxes, nb::handle detection_id,
                         nb::handle db) {
  nb::object paths = mod.attr("_save_detection_images")(img, bboxes, detection_id);
  if (truthy(paths) && !detection_id.is_none() && !db.is_none()) {
    db.attr("update_image_paths")(detection_id,
                                  nb::arg("image_path") = paths.attr("get")("full", ""),
                                  nb::arg("thumbnail_path") = paths.attr("get")("thumbnail", ""));
  }
  return paths;
}

void register_images(nb::module_& m) {
  m.def("_save_detection_images", &save_detection_images, nb::arg("img").none(),
        nb::arg("bboxes").none(), nb::arg("detection_id").none());
}

}  // namespace kanpr::server_app
