// The local make/model/colour back-end: model files, llama-server discovery,
// download and removal, and the back-end class that runs its own server.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "kanpr/py.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::mmc_local {
namespace nb = nanobind;

// The module's globals (its imports, storage constants and functions), looked
// up on every use as a Python module's globals are, so tests may replace them.
extern ModuleRef mod;

// os.path.join(a, b).
nb::object join(nb::handle a, nb::handle b);
// A non-empty text (None and "" are both "not given").
bool given(nb::handle value);

// Writes an HTTP answer's body to `path` as it arrives, feeding each piece to
// `hasher` when it is not None; an answer shorter than its announced length
// fails (the client alone would accept a cut transfer).
void stream_body(nb::handle resp, nb::handle path, nb::handle hasher);

// Resolution of one model file through its chain of sources.
nb::object resolve_file(nb::handle name, nb::handle sha256, nb::handle hf_endpoint,
                        bool allow_download);

void register_model_files(nb::module_& m);
void register_discovery(nb::module_& m);
void register_install(nb::module_& m);
void register_removal(nb::module_& m);
void register_backend(nb::module_& m);

}  // namespace kanpr::mmc_local
