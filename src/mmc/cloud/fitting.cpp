// Fitting any frame into one small JPEG for the service: encoded JPEG files up
// to 5 MiB pass unchanged; everything else is scaled to 640 pixels at most and
// encoded at the highest quality that stays within 204800 bytes.
#include <algorithm>
#include <cmath>

#include "cloud.hpp"
#include "kanpr/raster.hpp"

namespace kanpr::mmc {
using namespace nb::literals;
namespace {

constexpr long long kPassThroughBytes = 5242880;
constexpr long long kMaxSide = 640;
constexpr long long kMaxBytes = 204800;
constexpr int kQualityHigh = 70;
constexpr int kQualityLow = 35;
constexpr double kSafety = 0.9;

nb::object lanczos() { return mod.attr("Image").attr("Resampling").attr("LANCZOS"); }

bool is_jpeg(const nb::bytes& data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.c_str());
  return data.size() >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF;
}

nb::object resized(nb::handle pic, long long w, long long h) {
  return pic.attr("resize")(nb::make_tuple(w, h), lanczos());
}

// The picture to encode, or None when `image` is none of the accepted forms.
// Encoded bytes are opened with the raster readers alone and brought to 8-bit
// RGB, as everywhere else in the package: a left-out format (a PostScript
// program) is no picture, a 16-bit one is no white one. Arrays keep their
// values.
nb::object as_picture(nb::handle image) {
  if (nb::isinstance<nb::bytes>(image)) {
    nb::object pic;
    try {
      pic = raster::open(mod.attr("Image"), mod.attr("io").attr("BytesIO")(image));
    } catch (const raster::RefusedFormat&) {
      return nb::none();
    }
    pic = raster::rgb(mod.attr("Image"), pic);
    pic.attr("load")();
    return pic;
  }
  if (nb::hasattr(image, "save")) return raster::rgb(mod.attr("Image"), image);
  if (nb::hasattr(image, "shape")) {
    nb::object arr = nb::borrow(image);
    nb::tuple shape = nb::tuple(arr.attr("shape"));
    if (nb::len(shape) == 3 && nb::cast<long long>(shape[2]) == 3) {
      arr = arr[nb::make_tuple(nb::ellipsis(), nb::slice(nb::none(), nb::none(), nb::int_(-1)))];
    }
    return mod.attr("Image").attr("fromarray")(mod.attr("np").attr("ascontiguousarray")(arr));
  }
  return nb::none();
}

nb::bytes fit(nb::handle self, nb::handle image) {
  if (nb::isinstance<nb::bytes>(image)) {
    nb::bytes data = nb::borrow<nb::bytes>(image);
    if (static_cast<long long>(data.size()) <= kPassThroughBytes && is_jpeg(data)) return data;
  }
  nb::object pic = as_picture(image);
  if (pic.is_none()) return nb::bytes("", 0);
  if (!pic.attr("mode").equal(nb::str("RGB"))) pic = pic.attr("convert")("RGB");
  nb::tuple size = nb::tuple(pic.attr("size"));
  long long w = nb::cast<long long>(size[0]), h = nb::cast<long long>(size[1]);
  if (std::max(w, h) > kMaxSide) {
    const double ratio = static_cast<double>(kMaxSide) / static_cast<double>(std::max(w, h));
    w = static_cast<long long>(w * ratio);
    h = static_cast<long long>(h * ratio);
    pic = resized(pic, w, h);
  }
  nb::object encode = self.attr("_jpeg_encode");
  auto fits = [](const nb::object& data) {
    return static_cast<long long>(nb::len(data)) <= kMaxBytes;
  };
  nb::object result = encode(pic, kQualityHigh);
  if (fits(result)) return nb::borrow<nb::bytes>(result);
  nb::object best = encode(pic, kQualityLow);
  for (int lo = kQualityLow, hi = kQualityHigh; lo <= hi;) {
    const int mid = (lo + hi) / 2;
    nb::object trial = encode(pic, mid);
    if (fits(trial)) {
      best = trial;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (fits(best)) return nb::borrow<nb::bytes>(best);
  const double size_now = static_cast<double>(std::max<std::size_t>(nb::len(best), 1));
  const double ratio = std::sqrt(static_cast<double>(kMaxBytes) / size_now) * kSafety;
  nb::object scaled = resized(pic, std::max(1LL, static_cast<long long>(w * ratio)),
                              std::max(1LL, static_cast<long long>(h * ratio)));
  result = encode(scaled, kQualityHigh);
  if (!fits(result)) result = encode(scaled, kQualityLow);
  return nb::borrow<nb::bytes>(result);
}

// Any failure gives the empty result, which `enrich` reports as an invalid image.
nb::bytes to_jpeg_bytes(nb::handle self, nb::handle image) {
  try {
    return fit(self, image);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    return nb::bytes("", 0);
  }
}

nb::object jpeg_encode(nb::handle self, nb::handle pil_img, nb::handle quality) {
  nb::object buf = mod.attr("io").attr("BytesIO")();
  pil_img.attr("save")(buf, "format"_a = "JPEG", "quality"_a = quality);
  return buf.attr("getvalue")();
}

}  // namespace

void register_fitting(ClientClass& cls) {
  cls.def("_to_jpeg_bytes", &to_jpeg_bytes, "image"_a.none())
      .def("_jpeg_encode", &jpeg_encode, "pil_img"_a.none(), "quality"_a.none());
}

}  // namespace kanpr::mmc
