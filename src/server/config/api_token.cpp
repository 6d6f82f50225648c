// The local API token shared by a server and its clients on this machine.
#include "config.hpp"
#include "kanpr/private_files.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_config {
namespace {

constexpr const char* kTokenFileName = "api_token";
constexpr const char* kTokenVariable = "KESTROVA_ANPR_API_TOKEN";
// A stored token shorter than 32 characters counts as missing, so ensure_api_token replaces it;
// local_api_token applies no such minimum and returns a short file token as it is.
constexpr size_t kMinTokenLength = 32;
// token_urlsafe(32) base64-encodes 32 random bytes into about 43 characters, so a fresh token
// always passes the 32-character minimum it is later checked against.
constexpr int kTokenBytes = 32;

nb::object get_api_token_path() {
  return mod.attr("get_config_dir")().attr("joinpath")(kTokenFileName);
}

// The file's stripped content; an operating-system error reads as no token.
// A file that is not text in the platform's encoding still fails loudly.
nb::object read_token_file(nb::handle path) {
  // A missing file raises FileNotFoundError, a subclass of OSError, and so reads as "". A decoding
  // failure is a ValueError and propagates.
  try {
    return path.attr("read_text")().attr("strip")();
  } catch (nb::python_error& err) {
    if (!err.matches(PyExc_OSError)) throw;
  }
  return nb::str("");
}

nb::object ensure_api_token(nb::handle rotate) {
  nb::object path = mod.attr("get_api_token_path")();
  // The rotate flag is judged by Python truth, so any truthy value forces a new token.
  if (!kanpr::truthy(rotate)) {
    nb::object token = read_token_file(path);
    // For example, a 20-character file token fails this test and falls through to generating and
    // writing a new token.
    if (nb::len(token) >= kMinTokenLength) {
      // A reused token file that others can read is narrowed to the owner.
      kanpr::tighten_mode(path, kanpr::kOwnerOnlyFile);
      return token;
    }
  }
  nb::object token = mod.attr("secrets").attr("token_urlsafe")(kTokenBytes);
  // The folder must exist before write_private_file, because its temporary file is created beside
  // the target.
  path.attr("parent").attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
  // The trailing newline is removed by the strip in read_token_file, so the token read back equals
  // the one returned here.
  write_private_file(path, pyfmt::fill("{}\n", token));
  return token;
}

nb::object local_api_token() {
  // The variable is stripped, so a value of only spaces counts as unset and the file is consulted.
  nb::object from_env =
      mod.attr("os").attr("environ").attr("get")(kTokenVariable, "").attr("strip")();
  if (nb::len(from_env) > 0) return from_env;
  return read_token_file(mod.attr("get_api_token_path")());
}

}  // namespace

constexpr const char* kGetApiTokenPathDoc =
    R"(The file of the local API token: "api_token" in the server folder.

Returns:
    get_config_dir() / "api_token". Nothing is read or created.)";

constexpr const char* kEnsureApiTokenDoc =
    R"(Gives the server's API token, making a new one when needed.

An existing token of at least 32 characters is kept (and its file narrowed
to its owner when others could read it). Otherwise, or when rotating, a new
random URL-safe token is written to the token file, readable by its owner
only, replacing the old one.

Args:
    rotate: True to replace the token even when a good one exists.

Returns:
    The token text.

Raises:
    OSError: a new token cannot be written.)";

constexpr const char* kLocalApiTokenDoc =
    R"(The API token a client on this machine sends to the local server.

Returns:
    KESTROVA_ANPR_API_TOKEN when that variable is set and not blank, otherwise
    the token file's content, stripped; "" when neither gives one (an
    unreadable file counts as none). Never creates a token.)";

void register_api_token(nb::module_& m) {
  m.def("get_api_token_path", &get_api_token_path,
        nb::sig("def get_api_token_path() -> pathlib.Path"), kGetApiTokenPathDoc);
  m.def("ensure_api_token", &ensure_api_token,
        nb::sig("def ensure_api_token(rotate: bool = False) -> str"), arg("rotate") = false,
        kEnsureApiTokenDoc);
  m.def("local_api_token", &local_api_token, nb::sig("def local_api_token() -> str"),
        kLocalApiTokenDoc);
}

}  // namespace kanpr::server_config
