// Home and server folders; resolving them never creates anything.
#include "config.hpp"
#include "kanpr/home.hpp"

namespace kanpr::server_config {
namespace {

// The value from anpr_home is wrapped in the module's Path, so a replaced Path also changes the
// type returned here.
nb::object get_anpr_home() { return mod.attr("Path")(anpr_home()); }

// get_anpr_home is looked up on each call, so replacing it moves the server folder and, with it,
// the configuration file, the token file and the default database and log paths.
nb::object get_config_dir() { return mod.attr("get_anpr_home")().attr("joinpath")("server"); }

}  // namespace

constexpr const char* kGetAnprHomeDoc =
    R"(The home folder of this system: the model store and the server folder live here.

Returns:
    The folder named by the environment variable KESTROVA_ANPR_HOME when it is
    set and not empty, otherwise "~/.kestrova/anpr" with "~" expanded.
    Nothing is created.)";

constexpr const char* kGetConfigDirDoc =
    R"(The server folder: the folder "server" inside the home folder.

It holds the configuration file, the history database, the API token, the
PID file, the logs and the detection images. Nothing is created.

Returns:
    get_anpr_home() / "server".)";

void register_paths(nb::module_& m) {
  m.def("get_anpr_home", &get_anpr_home, nb::sig("def get_anpr_home() -> pathlib.Path"),
        kGetAnprHomeDoc);
  m.def("get_config_dir", &get_config_dir, nb::sig("def get_config_dir() -> pathlib.Path"),
        kGetConfigDirDoc);
}

}  // namespace kanpr::server_config
