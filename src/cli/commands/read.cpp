// The `read` command: collects image files from the inputs, recognises each,
// prints one line per image and writes annotated copies and a JSON file.
#include "cli.hpp"
#include "kanpr/pyfmt.hpp"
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
constexpr const char* kJsonFailed = "\nError: Failed to save JSON results";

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

// Where the annotated copy of `entry` goes: the --output path itself for a
// single image; else "detected_" + the image's name inside an existing
// folder, or "detected_" + its stem + the output's extension beside the
// output path. Names already written in this run are never reused: a clash
// gets the next free "_N" suffix, so no annotated image replaces another.
nb::object output_path(nb::handle output, nb::handle entry, size_t file_count, nb::set& written) {
  nb::object out = mod.attr("Path")(output);
  nb::object target;
  if (file_count == 1) {
    target = out;
  } else if (truthy(out.attr("is_dir")())) {
    target = out / (nb::str(kOutputPrefix) + entry.attr("name"));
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

void save_annotated(nb::handle entry, nb::handle plates, nb::handle args, size_t file_count,
                    nb::set& written) {
  nb::object picture = mod.attr("Image").attr("open")(entry).attr("convert")("RGB");
  nb::object bgr = channels_reversed(mod.attr("np").attr("array")(picture)).attr("copy")();
  nb::object annotated = mod.attr("draw_results")(bgr, plates);
  nb::object target = output_path(args.attr("output"), entry, file_count, written);
  mod.attr("Image").attr("fromarray")(channels_reversed(annotated)).attr("save")(nb::str(target));
  written.add(target.attr("resolve")());
  say(kSavedPrefix, target.attr("name"));
}

void write_json(nb::handle json_path, nb::handle plates) {
  try {
    nb::object path = mod.attr("Path")(json_path).attr("resolve")();
    {
      nb::object file = import("builtins").attr("open")(path, "w");
      auto closer = closing(file);
      mod.attr("json").attr("dump")(plates, file, "indent"_a = 2);
    }
    say(kResultsSaved, path);
  } catch (nb::python_error& err) {
    if (!is_ordinary_error(err)) throw;
    say(kJsonFailed);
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
        save_annotated(entry, passing, args, count, written);
      }
    } catch (nb::python_error& err) {
      if (!is_ordinary_error(err)) throw;
      say(kErrorPrefix, error_text(err));
    } catch (const std::exception& err) {
      say(kErrorPrefix, error_text(err));
    }
  }

  nb::object json_path = args.attr("json");
  if (!json_path.is_none() && truthy(json_path)) write_json(json_path, run_plates);
  say("\nTotal: ", nb::len(run_plates), " plates from ", count, " images");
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
failing image prints "Error: {text}" and the run goes on. Then the total is
printed.

Args:
    args: the parsed options: input (list of paths), confidence (0 to 1),
        detector_model, ocr_model, region, backend, output (where annotated
        copies go: that file for one image; else "detected_{name}" inside
        that folder, or "detected_{stem}" with its extension beside that
        file; None for none) and json (a file for all plates as JSON, each
        with its "filename"; None for none).

Raises:
    SystemExit: 1 when no input is a usable file or folder.)";

void register_read(nb::module_& m) {
  m.def("validate_file_path", &validate_file_path,
        nb::sig("def validate_file_path(file_path: str | os.PathLike[str]) -> pathlib.Path | "
                "None"),
        "file_path"_a, kValidateFilePathDoc);
  m.def("cmd_read", &cmd_read, nb::sig("def cmd_read(args: argparse.Namespace) -> None"), "args"_a,
        kCmdReadDoc);
}

}  // namespace kanpr::cli
