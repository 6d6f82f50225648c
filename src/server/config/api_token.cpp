// The local API token shared by a server and its clients on this machine.
#include "config.hpp"
#include "kanpr/private_files.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_config {
namespace {

constexpr const char* kTokenFileName = "api_token";
constexpr const char* kTokenVariable = "KESTROVA_ANPR_API_TOKEN";
constexpr size_t kMinTokenLength = 32;
constexpr int kTokenBytes = 32;

nb::object get_api_token_path() {
  return mod.attr("get_config_dir")().attr("joinpath")(kTokenFileName);
}

// The file's stripped content; an operating-system error reads as no token.
// A file that is not text in the platform's encoding still fails loudly.
nb::object read_token_file(nb::handle path) {
  try {
    return path.attr("read_text")().attr("strip")();
  } catch (nb::python_error& err) {
    if (!err.matches(PyExc_OSError)) throw;
  }
  return nb::str("");
}

nb::object ensure_api_token(nb::handle rotate) {
  nb::object path = mod.attr("get_api_token_path")();
  if (!kanpr::truthy(rotate)) {
    nb::object token = read_token_file(path);
    if (nb::len(token) >= kMinTokenLength) {
      // A reused token file that others can read is narrowed to the owner.
      kanpr::tighten_mode(path, kanpr::kOwnerOnlyFile);
      return token;
    }
  }
  nb::object token = mod.attr("secrets").attr("token_urlsafe")(kTokenBytes);
  path.attr("parent").attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
  write_private_file(path, pyfmt::fill("{}\n", token));
  return token;
}

nb::object local_api_token() {
  nb::object from_env =
      mod.attr("os").attr("environ").attr("get")(kTokenVariable, "").attr("strip")();
  if (nb::len(from_env) > 0) return from_env;
  return read_token_file(mod.attr("get_api_token_path")());
}

}  // namespace

void register_api_token(nb::module_& m) {
  m.def("get_api_token_path", &get_api_token_path);
  m.def("ensure_api_token", &ensure_api_token, arg("rotate") = false);
  m.def("local_api_token", &local_api_token);
}

}  // namespace kanpr::server_config
