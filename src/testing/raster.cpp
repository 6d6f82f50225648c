// The shared bringing of pictures to 8-bit RGB, on pictures the test makes.
#include "kanpr/raster.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

void register_raster(nb::module_& m) {
  m.def("rgb_picture", &kanpr::raster::rgb, nb::arg("image"), nb::arg("picture"));
}
