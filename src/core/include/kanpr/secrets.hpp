// Configuration trees shown or handed on outside the process carry no secret.
#pragma once

#include <nanobind/nanobind.h>

namespace kanpr {
namespace nb = nanobind;

// A copy of `value` in which every map key whose name holds "secret", "key",
// "token", "password" or "signature" (in any case) has "***" for its value, at
// every depth; lists and tuples are copied as lists, other values shared.
nb::object masked_secrets(nb::handle value);

}  // namespace kanpr
