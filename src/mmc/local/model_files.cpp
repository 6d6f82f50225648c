// The two model files: where they live and the chain of sources that finds or
// fetches one of them. Downloads land under a temporary name in the model
// folder and are renamed into place only when complete.
#include "kanpr/pyfmt.hpp"
#include "kanpr/quietly.hpp"
#include "kanpr/scope.hpp"
#include "local.hpp"

namespace kanpr::mmc_local {
using namespace nb::literals;
namespace {

// These file names and source locations become module globals in register_model_files. The code
// below always reads them back through mod rather than using the constants.
constexpr const char* kLlmFile = "Qwen3VL-2B-Instruct-Q4_K_M.gguf";
constexpr const char* kMmprojFile = "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf";
constexpr const char* kHfRepo = "Qwen/Qwen3-VL-2B-Instruct-GGUF";
constexpr const char* kHfRev = "main";
constexpr const char* kHfMirror = "https://hf-mirror.com";
constexpr const char* kS3Base = "https://kestrova-anpr.s3.amazonaws.com/data/vlm/";
constexpr const char* kNotFoundSuffix = " not found and downloads disabled";
constexpr const char* kCouldNotObtain = "could not obtain ";
constexpr const char* kPlaceItIn = "; place it in ";
// Hashing reads 1 << 20 = 1048576 bytes at a time, so a model of several gigabytes is never held
// in memory whole.
constexpr long kDigestPiece = 1 << 20;
constexpr int kS3Timeout = 60;

// Feeds the file through the module's hashlib one piece at a time. It answers hexdigest's
// lowercase hex text, which file_ok compares as a string.
std::string sha256_of(nb::handle path) {
  nb::object h = mod.attr("hashlib").attr("sha256")();
  nb::object f = mod.attr("io").attr("open")(path, "rb");
  auto closer = closing(f);
  for (;;) {
    nb::object piece = f.attr("read")(kDigestPiece);
    if (nb::len(piece) == 0) break;
    h.attr("update")(piece);
  }
  return nb::cast<std::string>(h.attr("hexdigest")());
}

// A file counts only when it exists and is non-empty, so a zero-byte leftover is rejected before
// any hashing. With no sum given (None or ""), size alone decides. Otherwise the digest must equal
// str(sha256) exactly, so an uppercase sum never matches.
bool file_ok(nb::handle path, nb::handle sha256) {
  nb::object ospath = mod.attr("os").attr("path");
  if (!truthy(ospath.attr("exists")(path))) return false;
  if (nb::cast<long long>(ospath.attr("getsize")(path)) == 0) return false;
  if (!given(sha256)) return true;
  return sha256_of(path) == pyfmt::str(sha256);
}

// The hub client's download function; None when the client is not installed. Any
// other failure while importing it passes out.
nb::object hub_download_fn() {
  try {
    return import("huggingface_hub").attr("hf_hub_download");
  } catch (nb::python_error& e) {
    // Only ImportError, including its subclass ModuleNotFoundError, means the client is absent.
    // The caller then treats every hub source as failed without raising.
    if (e.matches(PyExc_ImportError)) return nb::none();
    throw;
  }
}

// One model-hub download into dst. The endpoint goes to the hub client with
// the call: the process environment is never touched.
bool dl_hf(nb::handle name, nb::handle dst, nb::handle endpoint) {
  nb::object download = hub_download_fn();
  if (download.is_none()) return false;
  nb::object os = mod.attr("os");
  nb::object folder = os.attr("path").attr("dirname")(dst);
  nb::object tmp = nb::none();
  // The temporary folder goes on every exit. On success, os.replace has already moved the
  // downloaded file out, so only the client's leftovers are removed.
  ScopeExit drop_tmp([&] {
    if (!tmp.is_none()) mod.attr("shutil").attr("rmtree")(tmp, "ignore_errors"_a = true);
  });
  try {
    // A folder that cannot be written fails this step like any other source.
    tmp = mod.attr("tempfile").attr("mkdtemp")("prefix"_a = ".hub-", "dir"_a = folder);
    nb::dict kwargs;
    kwargs["repo_id"] = mod.attr("_HF_REPO");
    kwargs["filename"] = name;
    kwargs["revision"] = mod.attr("_HF_REV");
    kwargs["local_dir"] = tmp;
    // With no endpoint, the client uses its own default. That is resolve_file's first attempt.
    if (given(endpoint)) kwargs["endpoint"] = endpoint;
    nb::object got = download(**kwargs);
    // got is the path the client wrote inside tmp. Replacing dst means a reader sees either the
    // old file or the complete new one.
    os.attr("replace")(got, dst);
    return truthy(os.attr("path").attr("exists")(dst));
  } catch (nb::python_error& e) {
    // Errors that is_ordinary_error rejects pass out unchanged. Ordinary ones just make this
    // source answer false.
    if (!is_ordinary_error(e)) throw;
    return false;
  }
}

// One object-store download into dst, streamed to a temporary file first.
bool dl_s3(nb::handle name, nb::handle dst) {
  nb::object os = mod.attr("os");
  // The base and the name are joined with no separator added, so _S3_BASE must end in "/".
  nb::object url = nb::str((pyfmt::str(mod.attr("_S3_BASE")) + pyfmt::str(name)).c_str());
  nb::object folder = os.attr("path").attr("dirname")(dst);
  nb::object tmp = nb::none();
  bool ok = false;
  ScopeExit drop_tmp([&] {
    if (!ok && !tmp.is_none()) quietly([&] { os.attr("remove")(tmp); });
  });
  try {
    nb::tuple made = nb::cast<nb::tuple>(
        mod.attr("tempfile")
            .attr("mkstemp")("prefix"_a = ".s3-", "suffix"_a = ".part", "dir"_a = folder));
    // mkstemp answers an open descriptor and a path. The descriptor is closed at once because
    // stream_body reopens the path by name.
    os.attr("close")(made[0]);
    tmp = made[1];
    {
      nb::object resp = mod.attr("urllib_request").attr("urlopen")(url, "timeout"_a = kS3Timeout);
      auto closer = closing(resp);
      // A cut transfer raises, leaving ok false, so the partial file is deleted whether the error
      // is caught below or passes out.
      stream_body(resp, tmp, nb::none());
    }
    // A zero-byte body is never moved into place: ok stays false, the temporary file is deleted
    // and the source answers false.
    if (nb::cast<long long>(os.attr("path").attr("getsize")(tmp)) > 0) {
      os.attr("replace")(tmp, dst);
      ok = true;
    }
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
  }
  return ok;
}

// Both files are resolved with no expected sum, so presence and non-zero size decide. The llm file
// comes first, and its failure raises before the mmproj file is tried.
nb::dict ensure_models(nb::handle hf_endpoint, nb::handle allow_download) {
  const bool allow = truthy(allow_download);
  nb::dict out;
  nb::object llm_file = mod.attr("_LLM_FILE"), mmproj_file = mod.attr("_MMPROJ_FILE");
  out["llm"] = resolve_file(llm_file, nb::none(), hf_endpoint, allow);
  out["mmproj"] = resolve_file(mmproj_file, nb::none(), hf_endpoint, allow);
  out["dir"] = mod.attr("_MODEL_DIR");
  out["llm_file"] = llm_file;
  out["mmproj_file"] = mmproj_file;
  return out;
}

}  // namespace

// Tries the model folder, then _DEV_DIR when set, before any download. Then it tries the hub's
// default endpoint, the fixed mirror, the caller's endpoint and the object store. Each download
// must also pass file_ok on target, so a file with a wrong sum lets the next source write over it.
nb::object resolve_file(nb::handle name, nb::handle sha256, nb::handle hf_endpoint,
                        bool allow_download) {
  nb::object model_dir = mod.attr("_MODEL_DIR");
  nb::object target = join(model_dir, name);
  if (file_ok(target, sha256)) return target;
  nb::object dev_dir = mod.attr("_DEV_DIR");
  if (given(dev_dir)) {
    nb::object candidate = join(dev_dir, name);
    if (file_ok(candidate, sha256)) return candidate;
  }
  // When downloads are off, a file missing from both folders raises, for example "<name> not found
  // and downloads disabled".
  if (!allow_download) {
    raise(PyExc_FileNotFoundError, pyfmt::str(name) + kNotFoundSuffix);
  }
  // The folder must exist before any source runs, because each source creates its temporary file
  // inside it.
  mod.attr("os").attr("makedirs")(model_dir, "exist_ok"_a = true);
  auto usable = [&] { return file_ok(target, sha256); };
  if (dl_hf(name, target, nb::none()) && usable()) return target;
  if (dl_hf(name, target, mod.attr("_HF_MIRROR")) && usable()) return target;
  // The caller's endpoint is tried only when given, and only after the fixed mirror.
  if (given(hf_endpoint) && dl_hf(name, target, hf_endpoint) && usable()) return target;
  if (dl_s3(name, target) && usable()) return target;
  // Every source failed. The message names the file and the model folder so it can be placed there
  // by hand.
  raise(PyExc_RuntimeError,
        kCouldNotObtain + pyfmt::str(name) + kPlaceItIn + pyfmt::str(model_dir));
}

constexpr const char* kEnsureDoc =
    R"(Finds the two model files of the on-device back-end, or fetches them when
``allow_download``; answers {"llm", "mmproj", "dir", "llm_file",
"mmproj_file"}.

Raises FileNotFoundError for a missing file when downloads are not allowed,
RuntimeError when a file cannot be fetched.)";

// Paths are fixed once at load: the models go under ~/.kestrova/models/vlm. _DEV_DIR reads
// KESTROVA_VLM_DIR at import, or "" when it is unset, and given() treats "" as absent; later
// changes to the variable are ignored.
void register_model_files(nb::module_& m) {
  nb::object os = mod.attr("os");
  nb::object home = import("pathlib").attr("Path").attr("home")();
  nb::object kestrova = os.attr("path").attr("join")(nb::str(home), ".kestrova");
  m.attr("_MODEL_DIR") = os.attr("path").attr("join")(kestrova, "models", "vlm");
  m.attr("_LLM_FILE") = kLlmFile;
  m.attr("_MMPROJ_FILE") = kMmprojFile;
  m.attr("_HF_REPO") = kHfRepo;
  m.attr("_HF_REV") = kHfRev;
  m.attr("_HF_MIRROR") = kHfMirror;
  m.attr("_S3_BASE") = kS3Base;
  m.attr("_DEV_DIR") = os.attr("environ").attr("get")("KESTROVA_VLM_DIR", "");
  m.attr("_BIN_DIR") = os.attr("path").attr("join")(kestrova, "bin");
  // The marker is built from the _BIN_DIR set just above, so these two lines must stay in this
  // order.
  m.attr("_BIN_MARKER") = os.attr("path").attr("join")(m.attr("_BIN_DIR"), "llama_server_path.txt");
  // allow_download accepts None, and ensure_models reads it by truthiness, so None disables
  // downloads.
  m.def("ensure_models", &ensure_models,
        nb::sig("def ensure_models(hf_endpoint: str | None = None, allow_download: bool = True) "
                "-> dict[str, str]"),
        "hf_endpoint"_a.none() = nb::none(), "allow_download"_a.none() = true, kEnsureDoc);
}

}  // namespace kanpr::mmc_local
