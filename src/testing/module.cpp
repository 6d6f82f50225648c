// Private module that exposes shared C++ mechanisms to the test suite.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

void register_aio_factories(nb::module_& m);
void register_prepare(nb::module_& m);
void register_interop(nb::module_& m);
void register_cpus(nb::module_& m);
void register_raster(nb::module_& m);

NB_MODULE(_kanpr_testing, m) {
  register_aio_factories(m);
  register_prepare(m);
  register_interop(m);
  register_cpus(m);
  register_raster(m);
}
