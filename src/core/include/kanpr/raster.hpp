// Opening pictures with the raster readers only: readers that run no outside
// program and open no nested picture of another format; and bringing them to
// 8-bit RGB. The server, the library's file entry point and the console open
// what they are handed this way, so all three decode the same formats to the
// same pixels.
#pragma once

#include <nanobind/nanobind.h>

#include <stdexcept>
#include <string>

namespace kanpr::raster {
namespace nb = nanobind;

// Filled with the format's name, as the imaging library calls it.
inline constexpr const char* kUnsupportedFormat = "Unsupported image format: {}";

// A picture of a left-out format, told by its header alone. what() is
// kUnsupportedFormat filled with the name.
class RefusedFormat : public std::runtime_error {
 public:
  RefusedFormat(std::string format, const std::string& text)
      : std::runtime_error(text), format_(std::move(format)) {}
  const std::string& format() const { return format_; }

 private:
  std::string format_;
};

// `image.open(source, formats=...)` of the given PIL.Image module with the
// raster readers alone, in the library's own order of trial; lazy, so only
// the header is read. `source` is a path or a seekable binary stream. When no
// raster reader takes it: RefusedFormat when a left-out format's header check
// takes its leading bytes (no reader of that format runs), else the library's
// own UnidentifiedImageError. Other errors of the library pass unchanged.
nb::object open(nb::handle image, nb::handle source);

// The picture in mode "RGB" of 8 bits a channel, as the engines and the stored
// pictures take it; `image` is the PIL.Image module. A picture of more than 8
// bits a channel is spread over the 256 levels: 16-bit samples (modes "I;16",
// "I;16B", "I;16L", "I;16N", and "I" while it is being read from a file of
// 16-bit samples) over 0..65535; 32-bit integers of any other source and
// floats ("F") over their own lowest..highest values. Other modes are
// converted by the library; an "RGB" picture is returned as it is. Decodes a
// picture opened lazily, with the library's own errors.
nb::object rgb(nb::handle image, nb::handle picture);

}  // namespace kanpr::raster
