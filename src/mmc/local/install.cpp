// Download and installation of a prebuilt llama-server from the llama.cpp
// releases: archive choice, latest tag, digest-checked download, safe
// unpacking, executable search, test run and the marker file.
#include <optional>
#include <string>
#include <vector>

#include "kanpr/pyfmt.hpp"
#include "kanpr/scope.hpp"
#include "local.hpp"

namespace kanpr::mmc_local {
using namespace nb::literals;
namespace {

// Installs a prebuilt llama-server from the llama.cpp releases on GitHub. download_server_bin
// returns a working server already found unless forced, then picks variants for the system and
// GPU, resolves and checks the release tag, and tries each variant in turn: asset name, SHA-256
// from the release listing, download into a staging folder while hashing, digest comparison,
// member-name check and unpacking, move into place, executable search, test run, marker file.
// Helpers are reached through module attributes, so replacements set there are used. The failures
// of all variants are reported together in one RuntimeError.
constexpr const char* kApiHost = "https://api.github.com";
constexpr const char* kWebHost = "https://github.com";
constexpr const char* kRepoPath = "/ggml-org/llama.cpp";
constexpr const char* kUserAgent = "kestrova-anpr";
constexpr int kListingTimeout = 30;
constexpr int kArchiveTimeout = 600;
constexpr const char* kBareName = "llama-server";
constexpr const char* kExistingVariant = "existing";
constexpr const char* kAlreadyAvailable = "already available";
constexpr const char* kCudaLinuxNote =
    "no prebuilt CUDA build for Linux \u2014 build llama.cpp from source for CUDA speed";
constexpr const char* kCudaWinNote = "may also need cudart-llama-bin-win-cuda-*.zip on PATH";
constexpr const char* kNotInArchive = ": llama-server not in archive";
constexpr const char* kFailedToRun = ": binary failed to run (missing runtime libs?)";
constexpr const char* kCouldNotObtain = "could not obtain llama-server (";
constexpr const char* kBuildFromSource =
    "); build from source and set KESTROVA_LLAMA_SERVER. Details: ";
constexpr const char* kByHand =
    "; install llama-server by hand and set KESTROVA_LLAMA_SERVER to its path";
constexpr const char* kNoDigest = "the release listing gives no SHA-256 digest for ";
constexpr const char* kDigestMismatch =
    "SHA-256 of the download does not match the release listing for ";
constexpr const char* kUnsafeMember = "unsafe archive member refused: ";
constexpr const char* kBadTag = "invalid release tag: ";

nb::object pystr(const std::string& s) { return nb::str(s.data(), s.size()); }

// Listings use a 30-second timeout and archive downloads 600 seconds.
nb::object open_url(const std::string& url, int timeout) {
  nb::dict headers;
  headers["User-Agent"] = kUserAgent;
  nb::object request =
      mod.attr("urllib_request").attr("Request")(pystr(url), "headers"_a = headers);
  return mod.attr("urllib_request").attr("urlopen")(request, "timeout"_a = timeout);
}

nb::object get_json(const std::string& url) {
  nb::object resp = open_url(url, kListingTimeout);
  auto closer = closing(resp);
  nb::object body = resp.attr("read")();
  return mod.attr("json").attr("loads")(body.attr("decode")("utf-8"));
}

// Answers (asset name or None, note). Example: tag "b4000", linux, x64, cpu gives
// "llama-b4000-bin-ubuntu-x64.tar.gz" with an empty note. macOS ignores the variant; on Windows
// anything but cuda takes the CPU zip; CUDA on Linux and unknown systems give None with the reason
// as note.
nb::tuple llama_asset(const std::string& tag, const std::string& s, const std::string& arch,
                      const std::string& variant) {
  const std::string head = "llama-" + tag + "-bin-";
  auto pair = [](nb::object name, const std::string& note) {
    return nb::make_tuple(name, pystr(note));
  };
  if (s == "linux") {
    if (variant == "cuda") return pair(nb::none(), kCudaLinuxNote);
    if (variant == "vulkan") return pair(pystr(head + "ubuntu-vulkan-" + arch + ".tar.gz"), "");
    return pair(pystr(head + "ubuntu-" + arch + ".tar.gz"), "");
  }
  if (s == "darwin") return pair(pystr(head + "macos-" + arch + ".tar.gz"), "");
  if (s == "windows") {
    if (variant == "cuda") {
      return pair(pystr(head + "win-cuda-13.3-" + arch + ".zip"), kCudaWinNote);
    }
    return pair(pystr(head + "win-cpu-" + arch + ".zip"), "");
  }
  return pair(nb::none(), "unsupported platform " + s + "/" + arch);
}

nb::object resolve_latest_llama_tag() {
  // A reply without tag_name raises a KeyError.
  return get_json(pyfmt::str(mod.attr("_LLAMA_API_LATEST")))[nb::str("tag_name")];
}

// The lower-case SHA-256 that the release listing of `tag` gives for the
// asset `name` (GitHub form "sha256:<hex>"), or None.
nb::object asset_digest(const std::string& tag, const std::string& name) {
  // Fetches the listing on each call; no "assets" key reads as an empty list, and no matching
  // asset, a non-text digest or one without the "sha256:" prefix gives None. Example:
  // "sha256:ABcd" gives "abcd".
  nb::object listing = get_json(pyfmt::str(mod.attr("_LLAMA_API_TAGS")) + tag);
  for (nb::handle asset : listing.attr("get")("assets", nb::list())) {
    if (!asset.attr("get")("name").equal(pystr(name))) continue;
    nb::object digest = asset.attr("get")("digest");
    if (!nb::isinstance<nb::str>(digest)) return nb::none();
    std::string d = nb::cast<std::string>(digest);
    if (d.rfind("sha256:", 0) != 0) return nb::none();
    return pystr(d.substr(7)).attr("lower")();
  }
  return nb::none();
}

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

[[noreturn]] void refuse_member(const std::string& name) {
  raise(PyExc_ValueError, kUnsafeMember + name);
}

// A member name that is absolute (also with a drive letter) or climbs out
// with "..".
bool unsafe_name(const std::string& name) {
  // Splits on both separators, so "a\..\b" is refused just like "a/../b"; only a segment that is
  // exactly ".." counts, so "..a" and "..." pass. An empty name is not refused, and "C:x" counts
  // as absolute.
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '\\') return true;
  if (name.size() > 1 && name[1] == ':') return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// The format comes from the archive's suffix; an archive with any other suffix unpacks nothing,
// which later shows up as "not in archive".
void unpack(const std::string& archive, nb::handle into) {
  if (ends_with(archive, ".tar.gz") || ends_with(archive, ".tgz")) {
    nb::object tf = mod.attr("tarfile").attr("open")(pystr(archive));
    auto closer = closing(tf);
    for (nb::handle member : tf.attr("getmembers")()) {
      std::string name = nb::cast<std::string>(member.attr("name"));
      // Every name is checked before anything is extracted, so a refused archive writes nothing.
      if (unsafe_name(name)) refuse_member(name);
    }
    // The "data" policy refuses links that leave the folder and special
    // files, and drops owner, set-id bits and group/other write.
    tf.attr("extractall")(into, "filter"_a = "data");
  } else if (ends_with(archive, ".zip")) {
    nb::object zf = mod.attr("zipfile").attr("ZipFile")(pystr(archive));
    auto closer = closing(zf);
    for (nb::handle name : zf.attr("namelist")()) {
      std::string n = nb::cast<std::string>(name);
      if (unsafe_name(n)) refuse_member(n);
    }
    zf.attr("extractall")(into);
  }
}

// Streams `url` into `path`, returning the SHA-256 of what was written.
std::string fetch(const std::string& url, const std::string& path) {
  nb::object resp = open_url(url, kArchiveTimeout);
  auto closer = closing(resp);
  nb::object h = mod.attr("hashlib").attr("sha256")();
  stream_body(resp, pystr(path), h);
  return nb::cast<std::string>(h.attr("hexdigest")());
}

// Downloads and unpacks in a staging folder beside dest, which replaces dest
// only when everything succeeded: a failure leaves no half-filled folder. The
// archive stays in the staging folder and goes with it.
void download_extract(nb::handle url_obj, nb::handle dest_obj, nb::handle sha256) {
  // The file name is the URL text after the last "/", and unpack chooses the format from its
  // suffix. sha256 must be lower-case hex, as hexdigest returns and asset_digest produces; None
  // skips the comparison.
  const std::string url = pyfmt::str(url_obj);
  nb::object os = mod.attr("os");
  nb::object dest = nb::str(dest_obj);
  nb::object parent = os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(dest));
  os.attr("makedirs")(parent, "exist_ok"_a = true);
  // The staging folder sits in dest's own parent, so the final os.replace stays within that
  // folder.
  nb::object staging =
      mod.attr("tempfile").attr("mkdtemp")("prefix"_a = ".part-", "dir"_a = parent);
  // Runs on every exit, success included; after the move the unpacked tree is no longer inside the
  // staging folder.
  ScopeExit drop_staging(
      [&] { mod.attr("shutil").attr("rmtree")(staging, "ignore_errors"_a = true); });
  const std::string file = url.substr(url.rfind('/') + 1);
  const std::string archive = pyfmt::str(join(staging, pystr(file)));
  const std::string digest = fetch(url, archive);
  if (given(sha256) && digest != pyfmt::str(sha256)) {
    raise(PyExc_ValueError, kDigestMismatch + file + " (expected " + pyfmt::str(sha256) + ", got " +
                                digest + ")" + kByHand);
  }
  nb::object tree = join(staging, nb::str("tree"));
  os.attr("mkdir")(tree);
  unpack(archive, tree);
  // An existing folder is removed first because os.replace does not put a folder over a non-empty
  // one; between the two calls dest does not exist.
  if (truthy(os.attr("path").attr("isdir")(dest))) mod.attr("shutil").attr("rmtree")(dest);
  os.attr("replace")(tree, dest);
}

// Walks top-down without following links, so a folder is searched before its subfolders; answers
// the first folder holding name or name.exe, preferring the plain name when both sit in one
// folder, or None.
nb::object find_in_tree(nb::handle root, nb::handle name) {
  nb::object os = mod.attr("os");
  const std::string exe = pyfmt::str(name);
  const std::string exe_win = exe + ".exe";
  nb::object walk = os.attr("walk")(root, "topdown"_a = true, "followlinks"_a = false);
  for (nb::handle step : walk) {
    nb::object folder = step[0];
    bool plain = false, windows = false;
    for (nb::handle file : step[2]) {
      std::string f = nb::cast<std::string>(file);
      plain = plain || f == exe;
      windows = windows || f == exe_win;
    }
    if (plain) return join(folder, name);
    if (windows) return join(folder, pystr(exe_win));
  }
  return nb::none();
}

nb::dict info(nb::handle path, nb::handle variant, nb::handle tag, nb::handle note) {
  nb::dict out;
  out["path"] = path;
  out["variant"] = variant;
  out["tag"] = tag;
  out["note"] = note;
  return out;
}

nb::object error_text(const nb::python_error& e) { return nb::str(e.value()); }

// The working llama-server already found, when there is one.
std::optional<nb::dict> existing_server() {
  // The bare name means the search found nothing, so only a real path that exists and passes the
  // test run counts.
  nb::object cur = mod.attr("_find_server_bin")(nb::none());
  if (given(cur) && pyfmt::str(cur) != kBareName &&
      truthy(mod.attr("os").attr("path").attr("exists")(cur)) &&
      truthy(mod.attr("_server_bin_runs")(cur))) {
    return info(cur, nb::str(kExistingVariant), nb::none(), nb::str(kAlreadyAvailable));
  }
  return std::nullopt;
}

// The variants to try, in order: "auto" picks by system and GPU; a GPU build
// that may not run here (Vulkan on Linux, CUDA on Windows) falls back to the
// CPU build.
std::vector<std::string> variants_to_try(const std::string& asked, const std::string& sys) {
  std::string variant = asked;
  if (variant == "auto") {
    if (sys == "linux")
      variant = truthy(mod.attr("_gpu_present")()) ? "vulkan" : "cpu";
    else if (sys == "windows")
      variant = truthy(mod.attr("_gpu_present")()) ? "cuda" : "cpu";
    else
      variant = "metal";
  }
  std::vector<std::string> variants{variant};
  if ((sys == "linux" && variant == "vulkan") || (sys == "windows" && variant == "cuda")) {
    variants.push_back("cpu");
  }
  return variants;
}

// What the installation of every variant shares: the machine, the release
// and the folder the builds go to.
struct Release {
  std::string sys, arch;
  nb::object tag;
  std::string tag_text;
  nb::object bin_dir;
  bool force;
};

// The tag asked for, else the latest. The tag names a folder and a file: it
// may not lead anywhere else.
nb::object release_tag(nb::handle asked) {
  // Any error from the lookup or from the check propagates directly rather than being collected
  // per variant.
  nb::object tag = given(asked) ? nb::borrow(asked) : mod.attr("_resolve_latest_llama_tag")();
  const std::string text = pyfmt::str(tag);
  if (text.empty() || text.find_first_of("/\\:") != std::string::npos ||
      text.find('\0') != std::string::npos || text.find("..") != std::string::npos) {
    raise(PyExc_ValueError, kBadTag + pyfmt::repr(tag));
  }
  return tag;
}

// Downloads the asset `name` of the release, checked against the listing's
// digest, and unpacks it as `dest`.
void fetch_asset(const Release& r, const std::string& name, nb::handle dest) {
  // No digest means no download: the RuntimeError goes to install_variant like any other failure.
  // The URL is <download base>/<tag>/<asset name>.
  nb::object digest = mod.attr("_asset_digest")(r.tag, pystr(name));
  if (!given(digest)) raise(PyExc_RuntimeError, kNoDigest + name + kByHand);
  mod.attr("_download_extract")(
      pystr(pyfmt::str(mod.attr("_LLAMA_DL_BASE")) + "/" + r.tag_text + "/" + name), dest, digest);
}

// Marks `exe` executable; a system that refuses leaves the test run to tell.
void make_executable(nb::handle exe) {
  try {
    // 0755 is octal: read, write and run for the owner, read and run for everyone else.
    mod.attr("os").attr("chmod")(exe, 0755);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
}

// Records `exe` as the installed server.
void write_marker(nb::handle exe) {
  // Replaces any earlier content; the path is written without a newline, and marker_path strips
  // what it reads.
  nb::object f = mod.attr("io").attr("open")(mod.attr("_BIN_MARKER"), "w");
  auto closer = closing(f);
  f.attr("write")(exe);
}

// Installs variant `v` (reusing its unpacked folder unless forced) and checks
// that it runs: the answer, or nothing with the reason added to `failures`.
std::optional<nb::dict> install_variant(const Release& r, const std::string& v,
                                        std::vector<std::string>& failures) {
  nb::tuple asset =
      nb::cast<nb::tuple>(mod.attr("_llama_asset")(r.tag, pystr(r.sys), pystr(r.arch), pystr(v)));
  if (asset[0].is_none()) {
    failures.push_back(v + ": " + pyfmt::str(asset[1]));
    return std::nullopt;
  }
  const std::string name = pyfmt::str(asset[0]);
  // One folder per tag and variant, e.g. "llama-b4000-vulkan" under the bin folder.
  nb::object dest = join(r.bin_dir, pystr("llama-" + r.tag_text + "-" + v));
  try {
    // The folder only appears once the whole archive has been unpacked, so one left by an earlier
    // run is reused; the test run below still decides.
    if (r.force || !truthy(mod.attr("os").attr("path").attr("isdir")(dest))) {
      fetch_asset(r, name, dest);
    }
    nb::object exe = mod.attr("_find_in_tree")(dest, kBareName);
    if (exe.is_none()) {
      failures.push_back(v + kNotInArchive);
      return std::nullopt;
    }
    // Windows has no execute bit to set.
    if (r.sys != "windows") make_executable(exe);
    if (!truthy(mod.attr("_server_bin_runs")(exe))) {
      failures.push_back(v + kFailedToRun);
      return std::nullopt;
    }
    write_marker(exe);
    return info(exe, pystr(v), r.tag, asset[1]);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    // Recorded as "<variant>: <error text>", and the next variant is tried.
    failures.push_back(v + ": " + pyfmt::str(error_text(e)));
    return std::nullopt;
  }
}

[[noreturn]] void fail_all(const Release& r, const std::vector<std::string>& failures) {
  std::string details;
  // Joins the entries with "; ", e.g. "vulkan: binary failed ...; cpu: ...".
  for (std::size_t i = 0; i < failures.size(); ++i) details += (i ? "; " : "") + failures[i];
  raise(PyExc_RuntimeError, kCouldNotObtain + r.sys + "/" + r.arch + kBuildFromSource + details);
}

nb::dict download_server_bin(const std::string& variant_arg, nb::handle tag_arg,
                             nb::handle force_arg) {
  Release r;
  r.force = truthy(force_arg);
  nb::tuple pair = nb::cast<nb::tuple>(mod.attr("_os_arch")());
  r.sys = pyfmt::str(pair[0]);
  r.arch = pyfmt::str(pair[1]);
  // Checked before the tag is resolved, so a working server needs no network access.
  if (!r.force) {
    if (auto found = existing_server()) return *found;
  }
  const std::vector<std::string> variants = variants_to_try(variant_arg, r.sys);
  r.tag = release_tag(tag_arg);
  r.tag_text = pyfmt::str(r.tag);
  r.bin_dir = mod.attr("_BIN_DIR");
  mod.attr("os").attr("makedirs")(r.bin_dir, "exist_ok"_a = true);
  std::vector<std::string> failures;
  for (const std::string& v : variants) {
    if (auto installed = install_variant(r, v, failures)) return *installed;
  }
  fail_all(r, failures);
}

}  // namespace

constexpr const char* kDownloadDoc =
    R"(Installs a prebuilt llama-server for this machine (or reuses a working one
unless ``force``); answers {"path", "variant", "tag", "note"}.

Raises RuntimeError naming each variant's failure.)";

void register_install(nb::module_& m) {
  const std::string api = std::string(kApiHost) + "/repos" + kRepoPath + "/releases/";
  m.attr("_LLAMA_API_LATEST") = pystr(api + "latest");
  m.attr("_LLAMA_API_TAGS") = pystr(api + "tags/");
  m.attr("_LLAMA_DL_BASE") = pystr(std::string(kWebHost) + kRepoPath + "/releases/download");
  m.def("_llama_asset", &llama_asset, "tag"_a, "s"_a, "arch"_a, "variant"_a);
  m.def("_resolve_latest_llama_tag", &resolve_latest_llama_tag);
  m.def("_asset_digest", &asset_digest, "tag"_a, "name"_a);
  // sha256 may be None, in which case the download is not compared against any digest.
  m.def("_download_extract", &download_extract, "url"_a, "dest"_a, "sha256"_a.none() = nb::none());
  m.def("_find_in_tree", &find_in_tree, "root"_a, "name"_a);
  // force accepts None, read as false.
  m.def("download_server_bin", &download_server_bin,
        nb::sig("def download_server_bin(variant: str = 'auto', tag: str | None = None, "
                "force: bool = False) -> dict[str, str | None]"),
        "variant"_a = "auto", "tag"_a.none() = nb::none(), "force"_a.none() = false, kDownloadDoc);
}

}  // namespace kanpr::mmc_local
