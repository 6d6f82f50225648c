// kestrova_anpr_mmc_local: the on-device make/model/colour back-end.
#include "kanpr/pyfmt.hpp"
#include "kanpr/scope.hpp"
#include "kanpr/truth.hpp"
#include "local.hpp"

namespace kanpr::mmc_local {
// Bound in NB_MODULE before any other use. Every attr lookup through it reaches the module's live
// globals.
ModuleRef mod;

nb::object join(nb::handle a, nb::handle b) {
  return mod.attr("os").attr("path").attr("join")(a, b);
}

// None and any falsy value, such as "", 0 or an empty container, all count as not given.
bool given(nb::handle value) { return !value.is_none() && kanpr::truthy(value); }
constexpr const char* kCutShort = "download cut short: {} of {} bytes";

// Reads 1 MiB pieces, hashing each before writing it, and counts the bytes. The file is closed
// before the length check, so after a short transfer the partial file stays on disk for the caller
// to delete. Example: 900 bytes received against a Content-Length of "1000" raises ConnectionError
// "download cut short: 900 of 1000 bytes". With no Content-Length header, no check is made.
void stream_body(nb::handle resp, nb::handle path, nb::handle hasher) {
  constexpr long kPiece = 1 << 20;
  long long total = 0;
  {
    nb::object f = mod.attr("io").attr("open")(path, "wb");
    auto closer = closing(f);
    for (;;) {
      nb::object piece = resp.attr("read")(kPiece);
      const std::size_t n = nb::len(piece);
      if (n == 0) break;
      total += static_cast<long long>(n);
      if (!hasher.is_none()) hasher.attr("update")(piece);
      f.attr("write")(piece);
    }
  }
  nb::object announced = resp.attr("headers").attr("get")("Content-Length");
  if (!announced.is_none() && nb::cast<long long>(nb::int_(announced)) != total) {
    raise(PyExc_ConnectionError, pyfmt::fill(kCutShort, total, announced).c_str());
  }
}

}  // namespace kanpr::mmc_local

static constexpr const char* kModuleDoc =
    R"(Vehicle make, model and colour from a vision-language model on this machine.

kt_anpr_mmc_local is the back-end, served by llama.cpp's llama-server; pass
it as the last argument of a pipeline entry point as the cloud client is.
ensure_models, find_server_bin and download_server_bin provide its model
files and its server program; remove_models and remove_server_bin delete
them.)";

NB_MODULE(kestrova_anpr_mmc_local, m) {
  m.doc() = kModuleDoc;
  using namespace kanpr::mmc_local;
  // This must come first, because the register functions below reach the module only through mod.
  mod.bind(m);
  // Imported at load; a missing library makes the whole module unavailable.
  m.attr("np") = kanpr::import("numpy");
  m.attr("Image") = kanpr::import("PIL.Image");
  m.attr("kt_lumen") = kanpr::import("kestrova_lumen").attr("kt_lumen");
  for (const char* name :
       {"os", "io", "json", "time", "base64", "shutil", "socket", "signal", "hashlib", "tempfile",
        "platform", "subprocess", "tarfile", "zipfile", "weakref", "atexit"}) {
    m.attr(name) = kanpr::import(name);
  }
  m.attr("http_client") = kanpr::import("http.client");
  m.attr("urllib_request") = kanpr::import("urllib.request");
  // The register calls need the imports bound above, since register_model_files reads
  // mod.attr("os").
  register_model_files(m);
  register_discovery(m);
  register_install(m);
  register_removal(m);
  register_backend(m);
}
