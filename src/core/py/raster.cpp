#include "kanpr/raster.hpp"

#include "kanpr/py.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/scope.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::raster {
namespace {

// The formats opened: raster formats whose readers run no outside program and
// open no nested picture of another format. Left out: EPS (its reader runs
// Ghostscript on the file's program), IPTC (opens whatever picture it wraps),
// WMF (drawing commands) and the stubs that decode nothing (BUFR, GRIB, HDF5,
// MPEG).
constexpr const char* kRasterFormats[] = {
    "AVIF",   "BLP",    "BMP", "CUR",  "DCX",   "DDS",  "DIB", "FITS", "FLI",
    "FTEX",   "GBR",    "GIF", "ICNS", "ICO",   "IM",   "IMT", "JPEG", "JPEG2000",
    "MCIDAS", "MSP",    "PCD", "PCX",  "PIXAR", "PNG",  "PPM", "PSD",  "QOI",
    "SGI",    "SPIDER", "SUN", "TGA",  "TIFF",  "WEBP", "XBM", "XPM",  "XVTHUMB"};
// How many leading bytes the library's format checks look at.
constexpr Py_ssize_t kPrefixLength = 16;

// Compared as C text: every picture opened asks this of every registered
// format.
bool is_raster_format(nb::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  for (const char* f : kRasterFormats)
    if (PyUnicode_CompareWithASCIIString(name.ptr(), f) == 0) return true;
  return false;
}

// The library's registered formats of one kind, in its own order of trial,
// so the allowed ones are told apart exactly as an unrestricted open would.
nb::list registered_formats(nb::handle image, bool raster) {
  image.attr("init")();
  nb::list formats;
  for (nb::handle name : image.attr("ID"))
    if (is_raster_format(name) == raster) formats.append(name);
  return formats;
}

// The bytes the library's checks see: the first ones of the stream, or of the
// file at the path.
nb::object leading_bytes(nb::handle source) {
  if (nb::hasattr(source, "read")) {
    source.attr("seek")(0);
    return source.attr("read")(kPrefixLength);
  }
  nb::object file = import("builtins").attr("open")(source, "rb");
  auto closer = closing(file);
  return file.attr("read")(kPrefixLength);
}

// The left-out format whose header check takes `prefix`, or None.
nb::object refused_format(nb::handle image, nb::handle prefix) {
  nb::object readers = image.attr("OPEN");
  for (nb::handle name : registered_formats(image, false)) {
    nb::object accept = readers[name][1];
    if (!accept.is_none() && truthy(accept(prefix))) return nb::borrow(name);
  }
  return nb::none();
}

}  // namespace

nb::object open(nb::handle image, nb::handle source) {
  try {
    return image.attr("open")(source, nb::arg("formats") = registered_formats(image, true));
  } catch (nb::python_error& e) {
    if (!e.matches(image.attr("UnidentifiedImageError"))) throw;
    nb::object name = refused_format(image, leading_bytes(source));
    if (name.is_none()) throw;
    throw RefusedFormat(nb::cast<std::string>(name),
                        nb::cast<std::string>(pyfmt::fill(kUnsupportedFormat, name)));
  }
}

}  // namespace kanpr::raster
