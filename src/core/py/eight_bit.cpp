// Pictures of more than 8 bits a channel brought to 8-bit RGB. The imaging
// library's own conversion clips such samples at 255, which turns a 16-bit
// picture white; here they are spread over the 256 levels instead.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kanpr/depth.hpp"
#include "kanpr/py.hpp"
#include "kanpr/raster.hpp"

namespace kanpr::raster {
namespace {

// The full range of 16-bit samples. A sample v becomes round(v * 255 / 65535),
// the nearest level: the 8-bit picture a 16-bit one was widened from (v * 257)
// comes back exactly, and no level is biased down as cutting the low byte
// (v >> 8) would bias it.
constexpr double kU16Top = 65535.0;

struct Depth {
  image::Samples kind;
  bool own_range;  // spread over the picture's own lowest..highest samples
};

// The raw mode a picture not yet decoded is read with, and its reader's name;
// empty for a picture made in memory (which has no tiles) or already read.
std::pair<std::string, std::string> pending_read(nb::handle picture) {
  nb::object tiles = nb::getattr(picture, "tile", nb::none());
  if (tiles.is_none() || nb::len(tiles) == 0) return {};
  nb::object tile = tiles[0];
  nb::object args = tile[3];
  if (!PyUnicode_Check(args.ptr()) && nb::isinstance<nb::tuple>(args) && nb::len(args) > 0)
    args = args[0];
  std::string raw = PyUnicode_Check(args.ptr()) ? nb::cast<std::string>(args) : std::string();
  return {raw, nb::cast<std::string>(nb::str(tile[0]))};
}

// True when a mode "I" picture (32-bit integers) is being read from a file of
// unsigned 16-bit samples: then 0..65535 is its range, as for mode "I;16".
// The portable graymap reader widens any depth above 8 bits to 0..65535.
// Signed 16-bit samples are not in this range: they go by their own one.
bool reads_16_bits(nb::handle picture) {
  auto [raw, reader] = pending_read(picture);
  if (reader == "ppm" || reader == "ppm_plain") return true;
  return raw == "I;16" || raw == "I;16L" || raw == "I;16B" || raw == "I;16N";
}

// How the picture's samples are brought to 8 bits; nullopt for pictures of 8
// bits a channel or fewer, which the library converts as they are. Floats, and 32-bit
// integers of no stated range, are spread over their own range: they have no
// range of their format (floats come as 0..1, 0..255 or any unit alike), and
// their own one reads whatever they hold, where clipping at 255 would make a
// blank picture of most.
std::optional<Depth> depth_of(nb::handle picture, const std::string& mode) {
  if (mode == "I;16" || mode == "I;16L") return Depth{image::Samples::U16Little, false};
  if (mode == "I;16B") return Depth{image::Samples::U16Big, false};
  if (mode == "I;16N") return Depth{image::kU16Native, false};
  if (mode == "I") return Depth{image::Samples::I32, !reads_16_bits(picture)};
  if (mode == "F") return Depth{image::Samples::F32, true};
  return std::nullopt;
}

}  // namespace

nb::object rgb(nb::handle image, nb::handle picture) {
  const std::string mode = nb::cast<std::string>(picture.attr("mode"));
  if (mode == "RGB") return nb::borrow(picture);
  std::optional<Depth> depth = depth_of(picture, mode);
  if (!depth) return picture.attr("convert")("RGB");

  nb::bytes raw = nb::borrow<nb::bytes>(picture.attr("tobytes")());
  nb::object size = picture.attr("size");
  const std::size_t count = nb::cast<std::size_t>(size[0]) * nb::cast<std::size_t>(size[1]);
  nb::object levels = nb::steal(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(count)));
  if (!levels.is_valid()) throw nb::python_error();
  auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(levels.ptr()));
  {
    nb::gil_scoped_release unlocked;
    image::Extent range{0.0, kU16Top, true};
    if (depth->own_range) range = image::extent(raw.c_str(), count, depth->kind);
    image::to_levels(raw.c_str(), count, depth->kind, range.low, range.high, out);
  }
  nb::object grey = image.attr("frombuffer")("L", size, levels, "raw", "L", 0, 1);
  return grey.attr("convert")("RGB");
}

}  // namespace kanpr::raster
