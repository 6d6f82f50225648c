// The local back-end object: its fields and the parts of the class that the
// enrichment file adds.
#pragma once

#include "local.hpp"

namespace kanpr::mmc_local {

struct LocalBackend {
  nb::object proc = nb::none();  // the started llama-server child, or None
  bool owns = false;             // true when this object started (and may stop) the server
  nb::object prompt = nb::str("");
  long long expand10 = 0;
  long long target_long = 0;
  long long max_tok = 0;
  long long jpeg_q = 0;
  nb::object port;  // unset until an own server is started
  nb::object server_url = nb::str("");

  LocalBackend() = default;
  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;
  // Dropping the object stops its child; errors are swallowed.
  ~LocalBackend();
};

using BackendClass = nb::class_<LocalBackend>;

void register_enrich(BackendClass& cls);

// int(value) as Python takes it (a fraction truncated toward zero, NaN a
// ValueError, infinity an OverflowError), also too large for C++ an OverflowError.
long long to_int(nb::handle value);

// The instruction text's key, derived at run time; the enciphered text is
// the module's `_ENC`.
nb::object kmix();
void register_prompt(nb::module_& m);

}  // namespace kanpr::mmc_local
