// The `read` command: collects image files from the inputs, recognises each,
// prints one line per image and writes annotated copies and a JSON file.
#include "cli.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/raster.hpp"
#include "kanpr/scope.hpp"

namespace kanpr::cli {
using namespace nb::literals;

namespace {

constexpr const char* kSkipPrefix = "Skip: ";
constexpr const char* kNoValidFiles = "No valid files";
constexpr const char* kErrorPrefix = "Error: ";
constexpr const char* kNoPlates = "No plates";
constexpr const char* kPlatesWord = " plates: ";
constexpr const char* kSavedPrefix = "  \u2192 Saved: ";
constexpr const char* kOutputPrefix = "detected_";
constexpr const char* kResultsSaved = "\nResults saved to: ";
constexpr const char* kJsonFailed = "\nError: Failed to save JSON results to {}: {}";
constexpr const char* kSaveFailed = "Error: Could not save {}: {}";

nb::object validate_file_path(nb::handle file_path) {
  try {
    nb::object path = mod.attr("Path")(file_path).attr("resolve")();
    if (!truthy(path.attr("exists")())) return nb::none();
    if (!truthy(path.attr("is_file")())) return path;
    nb::object suffix = path.attr("suffix").attr("lower")();
    if (contains(mod.attr("ALLOWED_IMAGE_EXTENSIONS"), suffix)) return path;
    return nb::none();
  } catch (nb::python_error& err) {
    if (!is_ordinary_error(err)) throw;
    return nb::none();
  }
}

// Appends the folder's direct entries with an accepted extension, in lower
// and then upper case; the extensions are searched in sorted order so that
// runs are repeatable. A folder that cannot be listed contributes nothing.
void collect_folder(nb::handle folder, nb::list& files) {
  nb::list found;
  try {
    nb::object extensions = import("builtins").attr("sorted")(mod.attr("ALLOWED_IMAGE_EXTENSIONS"));
    for (nb::handle ext : extensions) {
      nb::object lower = nb::str("*") + nb::str(ext);
      nb::object upper = lower.attr("upper")();
      for (const nb::object& pattern : {lower, upper}) {
        for (nb::handle entry : folder.attr("glob")(pattern)) found.append(entry);
      }
    }
  } catch (nb::python_error& err) {
    if (!err.matches(PyExc_OSError)) throw;
    return;
  }
  files.attr("extend")(found);
}

nb::list collect_files(nb::handle inputs) {
  nb::list files;
  for (nb::handle input : inputs) {
    nb::object path = mod.attr("validate_file_path")(input);
    if (path.is_none()) {
      say(kSkipPrefix, input);
    } else if (truthy(path.attr("is_file")())) {
      files.append(path);
    } else if (truthy(path.attr("is_dir")())) {
      collect_folder(path, files);
    }
  }
  return files;
}

nb::object get(nb::handle map, const char* key, nb::handle fallback) {
  return map.attr("get")(key, fallback);
}

// "2 plates: 12AB345 (0.97), XYZ987 (0.61)" or "No plates".
nb::object plate_line(nb::handle plates) {
  if (nb::len(plates) == 0) return nb::str(kNoPlates);
  nb::list items;
  for (nb::handle plate : plates) items.append(plate_label(plate));
  nb::object count = nb::str(nb::int_(nb::len(plates)));
  return count + nb::str(kPlatesWord) + nb::str(", ").attr("join")(items);
}

// Whether --output names a folder: an existing one, or any path written with
// a trailing separator (a folder the run creates).
bool names_folder(nb::handle output) {
  nb::object os = import("os");
  nb::object text = nb::str(os.attr("fspath")(output));
  for (nb::handle sep : {os.attr("sep"), os.attr("altsep")}) {
    if (!sep.is_none() && truthy(text.attr("endswith")(sep))) return true;
  }
  return truthy(mod.attr("Path")(output).attr("is_dir")());
}

// Where the annotated copy of `entry` goes: "detected_" + the image's name
// inside a folder output (`folder`, from names_folder); else the --output path itself for a single
// image, or "detected_" + its stem + the output's extension beside the output path. Names already
// written in this run are never reused: a clash gets the next free "_N" suffix, so no annotated
// image replaces another.
nb::object output_path(nb::handle output, bool folder, nb::handle entry, size_t file_count,
                       nb::set& written) {
  nb::object out = mod.attr("Path")(output);
  nb::object target;
  if (folder) {
    target = out / (nb::str(kOutputPrefix) + entry.attr("name"));
  } else if (file_count == 1) {
    target = out;
  } else {
    target =
        out.attr("parent") / (nb::str(kOutputPrefix) + entry.attr("stem") + out.attr("suffix"));
  }
  nb::object candidate = target;
  for (int n = 1; written.contains(candidate.attr("resolve")()); ++n) {
    nb::str name = pyfmt::fill("{}_{}{}", target.attr("stem"), n, target.attr("suffix"));
    candidate = target.attr("with_name")(name);
  }
  return candidate;
}

// Why a file could not be written: an OS error's own reason (its text would
// repeat the path the message already names), else the error's text.
nb::object write_failure(const nb::python_error& err) {
  if (err.matches(PyExc_OSError)) {
    nb::object reason = nb::getattr(err.value(), "strerror", nb::none());
    if (!reason.is_none()) return reason;
  }
  return nb::str(err.value());
}

// Draws and saves the annotated copy; false (after naming the file) when it
// could not be written.
bool save_annotated(nb::handle entry, nb::handle plates, nb::handle args, size_t file_count,
                    nb::set& written) {
  // Opened again for drawing, by the same readers the recognition used.
  nb::object image = mod.attr("Image");
  nb::object picture = raster::rgb(image, raster::open(image, entry));
  nb::object bgr = channels_reversed(mod.attr("np").attr("array")(picture)).attr("copy")();
  nb::object annotated = mod.attr("draw_results")(bgr, plates);
  nb::object output = args.attr("output");
  const bool folder = names_folder(output);
  nb::object target = output_path(output, folder, entry, file_count, written);
  try {
    if (folder) mod.attr("Path")(output).attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    mod.attr("Image").attr("fromarray")(channels_reversed(annotated)).attr("save")(nb::str(target));
  } catch (nb::python_error& err) {
    if (!is_ordinary_error(err)) throw;
    say(pyfmt::fill(kSaveFailed, target, write_failure(err)));
    return false;
  }
  written.add(target.attr("resolve")());
  say(kSavedPrefix, target.attr("name"));
  return true;
}

bool write_json(nb::handle json_path, nb::handle plates) {
  nb::object path = mod.attr("Path")(json_path);
  try {
    path = path.attr("resolve")();
    {
      nb::object file = import("builtins").attr("open")(path, "w");
      auto closer = closing(file);
      mod.attr("json").attr("dump")(plates, file, "indent"_a = 2);
    }
    say(kResultsSaved, path);
    return true;
  } catch (nb::python_error& err) {
    if (!is_ordinary_error(err)) throw;
    say(pyfmt::fill(kJsonFailed, path, write_failure(err)));
    return false;
  }
}

void cmd_read(nb::handle args) {
  nb::list files = collect_files(args.attr("input"));
  size_t count = nb::len(files);
  if (count == 0) {
    say(kNoValidFiles);
    exit_with(1);
    return;
  }
  nb::object threshold = args.attr("confidence");
  say("Processing ", count, " images | ", args.attr("detector_model"), "/", args.attr("ocr_model"),
      " | Conf: ", threshold);

  nb::list run_plates;
  nb::set written;
  nb::object output = args.attr("output");
  bool all_done = true;
  for (nb::handle entry : files) {
    try {
      say_open(entry.attr("name"), ": ");
      nb::object text_path = nb::str(entry);
      nb::object plates = mod.attr("process_image")(text_path, args);
      nb::list passing;
      for (nb::handle plate : plates) {
        if (get(plate, "ocr_conf", nb::int_(0)) >= threshold) passing.append(plate);
      }
      for (nb::handle plate : passing) {
        plate["filename"] = text_path;
        run_plates.append(plate);
      }
      say(plate_line(passing));
      if (!output.is_none() && truthy(output)) {
        all_done = save_annotated(entry, passing, args, count, written) && all_done;
      }
    } catch (nb::python_error& err) {
      // A closed output pipe ends the run (main ends it quietly).
      if (!is_ordinary_error(err) || err.matches(PyExc_BrokenPipeError)) throw;
      all_done = false;
      say(kErrorPrefix, error_text(err));
    } catch (const std::exception& err) {
      all_done = false;
      say(kErrorPrefix, error_text(err));
    }
  }

  nb::object json_path = args.attr("json");
  if (!json_path.is_none() && truthy(json_path))
    all_done = write_json(json_path, run_plates) && all_done;
  say("\nTotal: ", nb::len(run_plates), " plates from ", count, " images");
  // Scripts tell a run that lost an image or a file from a clean one.
  if (!all_done) exit_with(1);
}

}  // namespace

constexpr const char* kValidateFilePathDoc =
    R"(Checks that a path is something the read command can take.

Args:
    file_path: a file or folder path.

Returns:
    The resolved path when it is a folder or a file with an image extension
    (ALLOWED_IMAGE_EXTENSIONS, any case); None when it does not exist, has
    another extension or cannot be resolved.)";

constexpr const char* kCmdReadDoc =
    R"(The read command: reads the plates of image files and folders.

Each input is a file or a folder (its images, not its subfolders); other
inputs are skipped with "Skip: {input}". Every image is read with fresh
engines and prints one line, "{n} plates: TEXT (0.97), ..." or "No plates",
counting only plates whose recogniser confidence reaches the threshold; a
failing image prints "Error: {text}" and the run goes on; an annotated copy
or results file that cannot be written is named in its error. Then the total
is printed.

Args:
    args: the parsed options: input (list of paths), confidence (0 to 1),
        detector_model, ocr_model, region, backend, output (where annotated
        copies go: "detected_{name}" inside it when it is a folder (an
        existing one, or a path ending in a separator, created when
        missing); else that file for one image, or "detected_{stem}" with
        its extension beside that file; None for none) and json (a file
        for all plates as JSON, each with its "filename"; None for none).

Raises:
    SystemExit: 1 when no input is a usable file or folder, or after the
        total when an image could not be read or an output file could not
        be written.)";

void register_read(nb::module_& m) {
  m.def("validate_file_path", &validate_file_path,
        nb::sig("def validate_file_path(file_path: str | os.PathLike[str]) -> pathlib.Path | "
                "None"),
        "file_path"_a, kValidateFilePathDoc);
  m.def("cmd_read", &cmd_read, nb::sig("def cmd_read(args: argparse.Namespace) -> None"), "args"_a,
        kCmdReadDoc);
}

}  // namespace kanpr::cli
