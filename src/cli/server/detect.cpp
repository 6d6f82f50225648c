// `kt-anpr server detect`: sends image files, named or matched by wildcard
// patterns, to a running server and prints the plates it finds in each.
#include <string>

#include "kanpr/pyfmt.hpp"
#include "server/server.hpp"

namespace kanpr::cli {
using namespace nb::literals;

namespace {

// Printed by collect for a pattern that glob matches nothing with and that os.path.exists also
// rejects; the pattern is then dropped from the run.
constexpr const char* kNotFoundLine = "Warning: {} not found, skipping";
constexpr const char* kNoImagesLines[] = {
    "No images provided.",
    "Usage: kt-anpr server detect <image> [image2 ...] [--region korea] [--mmc]"};
constexpr const char* kSkipLine = "Skipping {}: unsupported format";
constexpr const char* kPlatesLine = "  {}: {} plate(s)  [{}s]";
constexpr const char* kNoPlatesLine = "  {}: (no plates)  [{}s]";
constexpr const char* kPlateLine = "    {} ({}%){}";
constexpr const char* kUnreachableLine = "  {}: Error - server not reachable ({})";
constexpr const char* kErrorLine = "  {}: Error - {}";
constexpr const char* kTotalLine = "\nTotal: {} images processed";
constexpr const char* kContentType = "image/jpeg";
constexpr const char* kVehicleKeys[] = {"mmc_color", "mmc_make", "mmc_model"};

// Expands each pattern with glob.glob and keeps the matches in glob's order. A pattern that
// matches nothing is kept as it stands when the path exists, for example a name whose brackets
// glob reads as a character class. Duplicates are kept: "a.jpg" and "*.jpg" both yield a.jpg,
// which is then sent twice.
nb::list collect(nb::handle patterns) {
  nb::list paths;
  nb::object glob = import("glob").attr("glob");
  nb::object exists = import("os.path").attr("exists");
  for (nb::handle pattern : patterns) {
    nb::object matches = glob(pattern);
    if (truthy(matches)) {
      for (nb::handle path : matches) paths.append(path);
    } else if (truthy(exists(pattern))) {
      paths.append(pattern);
    } else {
      say(pyfmt::fill(kNotFoundLine, pattern));
    }
  }
  return paths;
}

// "  white Hyundai": colour, make and model that are present, after a make.
std::string vehicle_part(nb::handle plate) {
  nb::object empty = nb::str("");
  // Without a make nothing is added, even when a colour or model is present.
  if (!truthy(get(plate, "mmc_make", empty))) return "";
  // This leading space and each value's own leading space give two spaces before the first value.
  // For example, colour "white", make "Hyundai" and no model give "  white Hyundai".
  std::string part = " ";
  for (const char* key : kVehicleKeys) {
    nb::object value = get(plate, key, empty);
    if (truthy(value)) part += " " + pyfmt::str(value);
  }
  return part;
}

// Whether the server recognised the image (with or without plates).
bool send_one(nb::handle path, nb::handle name, nb::handle url, nb::handle region) {
  // The whole file is read into memory. The part always declares image/jpeg, whatever the file's
  // real format.
  nb::object content = mod.attr("Path")(path).attr("read_bytes")();
  nb::dict files;
  files["image"] = nb::make_tuple(name, content, kContentType);
  nb::dict data;
  // An empty or absent region sends no form field, which leaves the server's default in force.
  if (!region.is_none() && truthy(region)) data["region"] = region;
  // A non-empty files dict makes _server_api build a multipart POST, whatever its default method,
  // with the region as a plain form field.
  nb::object answer = mod.attr("_server_api")(url, "data"_a = data, "files"_a = files);
  // A server that could not process the image answers 200 with its error;
  // that is a failure, not an image without plates.
  nb::object error = get(answer, "error", nb::none());
  // Because success defaults to true, an answer counts as an error only when success is falsy and
  // error is non-empty. A false success without an error falls through and is printed as results.
  if (!truthy(get(answer, "success", nb::bool_(true))) && truthy(error)) {
    say(pyfmt::fill(kErrorLine, name, error));
    return false;
  }
  nb::object results = get(answer, "results", nb::list());
  // For example, 0.4567 prints as "0.46", and an absent value prints as "0.00".
  std::string seconds = pyfmt::format(get(answer, "processing_sec", nb::int_(0)), ".2f");
  if (!truthy(results)) {
    say(pyfmt::fill(kNoPlatesLine, name, seconds));
    return true;
  }
  say(pyfmt::fill(kPlatesLine, name, nb::len(results), seconds));
  for (nb::handle plate : results) {
    // For example, a confidence of 97.6 prints as "98", and an absent one prints as "0".
    std::string confidence = pyfmt::format(get(plate, "confidence", nb::int_(0)), ".0f");
    say(pyfmt::fill(kPlateLine, get(plate, "plate_text", nb::str("?")), confidence,
                    vehicle_part(plate)));
  }
  return true;
}

// False when an image failed or the server could not be reached.
bool cmd_server_detect(nb::handle args) {
  nb::object base = mod.attr("_server_base_url")(args);
  nb::list paths = collect(args.attr("images"));
  // No usable path prints the usage lines and counts as success, not failure.
  if (nb::len(paths) == 0) {
    for (const char* line : kNoImagesLines) say(line);
    return true;
  }
  const char* route =
      truthy(nb::getattr(args, "mmc", nb::bool_(false))) ? "/api/anpr/mmc" : "/api/anpr";
  nb::object url = nb::str(base) + nb::str(route);
  nb::object region = nb::getattr(args, "region", nb::none());
  nb::object allowed = mod.attr("ALLOWED_IMAGE_EXTENSIONS");
  nb::object url_error = import("urllib.error").attr("URLError");
  bool all_done = true;
  for (nb::handle path : paths) {
    nb::object file = mod.attr("Path")(path);
    nb::object name = file.attr("name");
    // The extension is lowercased before the lookup, so its case does not matter when the allowed
    // set holds lowercase suffixes. A skipped file leaves all_done unchanged.
    if (!contains(allowed, file.attr("suffix").attr("lower")())) {
      say(pyfmt::fill(kSkipLine, name));
      continue;
    }
    try {
      // send_one comes before the &&, so every image is still sent after an earlier one has
      // failed.
      all_done = send_one(path, name, url, region) && all_done;
    } catch (nb::python_error& err) {
      // Errors that are not ordinary are rethrown, which ends the whole run.
      if (!is_ordinary_error(err)) throw;
      all_done = false;
      // HTTPError is a URLError too, so a status outside 2xx also takes this line, with the status
      // reason.
      if (err.matches(url_error)) {
        say(pyfmt::fill(kUnreachableLine, name, err.value().attr("reason")));
      } else {
        say(pyfmt::fill(kErrorLine, name, err.value()));
      }
    }
  }
  // The total counts every collected path, including files skipped for their format.
  if (nb::len(paths) > 1) say(pyfmt::fill(kTotalLine, nb::len(paths)));
  return all_done;
}

}  // namespace

constexpr const char* kCmdServerDetectDoc =
    R"(server detect: sends image files to a running server and prints its plates.

Each of args.images is a path or a wildcard pattern; names that match
nothing are skipped with a warning, files without an image extension are
skipped. Each image is posted to /api/anpr (/api/anpr/mmc with --mmc) and
prints its plate count and seconds, then one line per plate with its
confidence and, when enriched, the vehicle's colour, make and model. A
failed image prints one error line and the run goes on. The local API token
is sent only to a server on this machine.

Args:
    args: the parsed options: images (paths or patterns), region (None for
        the server's), mmc (bool), host and port of the server (None for
        127.0.0.1 and 8000).)";

void register_server_detect(nb::module_& m) {
  // Registered on the module under the name that run_arm in lifecycle.cpp looks up for "detect".
  m.def("cmd_server_detect", &cmd_server_detect,
        nb::sig("def cmd_server_detect(args: argparse.Namespace) -> None"), "args"_a.none(),
        kCmdServerDetectDoc);
}

}  // namespace kanpr::cli
