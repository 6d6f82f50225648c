/*
 * Gives the data folder: the non-empty KESTROVA_ANPR_HOME variable, or else kHomeParent/kHomeName
 * under the user's home.
 */
#include "kanpr/home.hpp"

#include "kanpr/py.hpp"

namespace kanpr {

nb::object anpr_home() {
  nb::object os = import("os");
  nb::object home = os.attr("environ").attr("get")("KESTROVA_ANPR_HOME");
  if (!home.is_none() && nb::len(home) > 0) return home;
  return os.attr("path").attr("join")(os.attr("path").attr("expanduser")("~"), kHomeParent,
                                      kHomeName);
}

}  // namespace kanpr
