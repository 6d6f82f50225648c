// Typed views of NumPy arrays, borrowed without copying.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace kanpr::arrays {
namespace nb = nanobind;

// A C-contiguous array of T in main memory; `const T` also takes read-only arrays.
template <class T>
using Contiguous = nb::ndarray<T, nb::c_contig, nb::device::cpu>;

// A view of `array`, a C-contiguous NumPy array of T (as np.empty, np.zeros
// or np.ascontiguousarray with that dtype make it); its data lives as long as
// the caller keeps `array`.
template <class T>
Contiguous<T> view(nb::handle array) {
  return nb::cast<Contiguous<T>>(array, /*convert=*/false);
}

// The elements of such an array.
template <class T>
T* data(nb::handle array) {
  return view<T>(array).data();
}

}  // namespace kanpr::arrays
