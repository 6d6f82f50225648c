// Verified download of one model file: HTTPS only, streamed with a progress
// line, checked for length and SHA-256 before it is moved into place.
#include <cstdint>

#include "kanpr/model_store.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/scope.hpp"
#include "provisioning.hpp"

namespace kanpr::p {
namespace {

// One mebibyte: the read size for both downloading and hashing.
constexpr int64_t kChunk = 1048576;
// Divisor for the megabyte figures on the progress line.
constexpr double kMegabyte = 1048576.0;
constexpr int kTimeoutSeconds = 60;
// This status gets the used-or-expired address message instead of the generic status message.
constexpr int kUsedAddressStatus = 403;

constexpr const char* kRedirectRefused = "redirect away from HTTPS refused";
constexpr const char* kSizeNotIntegerText = "model record size must be an integer";
constexpr const char* kNoAddressText =
    "No usable download was provided for {file}. Run again for a new download address.";
// Without a download source nothing can be fetched: the user fills the store.
constexpr const char* kNoSourceText =
    "No download source is configured for {file}, and the model store {store} holds no "
    "matching copy. {hint}";
constexpr const char* kUsedAddressText =
    "The download address for {file} was already used or has expired. Run again for a new one.";
constexpr const char* kHttpStatusText = "Could not download {file} (HTTP {code}). Run again.";
constexpr const char* kAlteredText = "The download of {file} was incomplete or altered. Run again.";
constexpr const char* kConnectionText =
    "Could not download {file}. Check the internet connection and run again.";

// Fills the {file} and {code} placeholders. Texts without {code} get the empty default.
std::string fill(const char* text, const std::string& file, const std::string& code = "") {
  return kanpr::pyfmt::fill(text, nb::arg("file") = file, nb::arg("code") = code).c_str();
}

// One console line that each update rewrites.
struct ProgressBar {
  // With total 0 the line shows only the bytes so far, with no percentage.
  int64_t total = 0;
  int64_t current = 0;
  std::string desc;

  // The leading carriage return rewrites the same console line. With total 10485760 and current
  // 5242880 it reads "name: 5.0/10.0 MB (50%)".
  void update(int64_t n) {
    current += n;
    nb::object out = kanpr::import("sys").attr("stdout");
    std::string line = "\r" + desc + ": " + kanpr::pyfmt::format(current / kMegabyte, ".1f");
    if (total > 0) {
      int64_t pct = current * 100 / total;  // floor: both are non-negative
      line += "/" + kanpr::pyfmt::format(total / kMegabyte, ".1f") + " MB (" + std::to_string(pct) +
              "%)";
    } else {
      line += " MB";
    }
    out.attr("write")(line);
    out.attr("flush")();
  }

  // Ends the rewritten line so later output starts on a fresh one.
  void close() {
    nb::object out = kanpr::import("sys").attr("stdout");
    out.attr("write")("\n");
    out.attr("flush")();
  }
};

nb::object redirect_request(nb::handle self, nb::handle req, nb::handle fp, nb::handle code,
                            nb::handle msg, nb::handle headers, nb::handle newurl) {
  std::string target = nb::cast<std::string>(nb::str(newurl).attr("lower")());
  if (target.rfind("https://", 0) != 0) {
    kanpr::raise(kanpr::import("urllib.error").attr("URLError"), kRedirectRefused);
  }
  nb::object base = kanpr::import("urllib.request").attr("HTTPRedirectHandler");
  return base.attr("redirect_request")(self, req, fp, code, msg, headers, newurl);
}

// The default SSL context also loads certifi's certificate bundle when that package imports. The
// opener uses the HTTPS-only redirect class made at registration.
nb::object make_opener() {
  nb::object ssl = kanpr::import("ssl");
  nb::object ctx = ssl.attr("create_default_context")();
  try {
    nb::object certifi = kanpr::import("certifi");
    ctx.attr("load_verify_locations")(certifi.attr("where")());
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;  // only ordinary errors fall back silently
  }
  nb::object request = kanpr::import("urllib.request");
  return request.attr("build_opener")(mod.attr("_HttpsOnlyRedirect")(),
                                      request.attr("HTTPSHandler")(nb::arg("context") = ctx));
}

// Hashes in one-mebibyte chunks. The closing guard shuts the file when the inner block ends, even
// if a read raises.
std::string sha256_of_file(nb::handle path) {
  nb::object digest = kanpr::import("hashlib").attr("sha256")();
  {
    nb::object fh = kanpr::import("builtins").attr("open")(path, "rb");
    auto closer = kanpr::closing(fh);
    for (;;) {
      nb::object chunk = fh.attr("read")(kChunk);
      if (nb::len(chunk) == 0) break;
      digest.attr("update")(chunk);
    }
  }
  return nb::cast<std::string>(digest.attr("hexdigest")());
}

// hmac.compare_digest is used so the time taken does not depend on where the two texts differ.
bool same_text(nb::handle a, nb::handle b) {
  return nb::cast<bool>(kanpr::import("hmac").attr("compare_digest")(a, b));
}

// Checks, in order, that the file exists, that its size equals the record's size, and that its
// SHA-256 matches. The hash is computed only when the cheaper checks pass.
bool model_matches(nb::object path, nb::object record) {
  nb::object os = kanpr::import("os");
  if (!nb::cast<bool>(os.attr("path").attr("isfile")(path))) return false;
  nb::object size = record["size"];
  // equal compares Python values, so the size getsize reports must equal the record's size.
  if (!os.attr("path").attr("getsize")(path).equal(size)) return false;
  std::string digest = sha256_of_file(path);
  return same_text(nb::str(digest.c_str()), record["sha256"]);
}

int64_t record_size(nb::handle record) {
  nb::object size = record["size"];
  if (!PyLong_Check(size.ptr())) {
    kanpr::raise(PyExc_TypeError, kSizeNotIntegerText);
  }
  long long value = PyLong_AsLongLong(size.ptr());  // OverflowError past 64 bits
  // -1 is also a valid size. Only a pending error marks a failed conversion.
  if (value == -1 && PyErr_Occurred()) throw nb::python_error();
  return value;
}

// The transfer proper; everything it raises is classified by the caller.
void transfer(const std::string& file, nb::handle record, const std::string& address,
              nb::handle tmp, int64_t expected) {
  nb::object builtins = kanpr::import("builtins");
  nb::object digest = kanpr::import("hashlib").attr("sha256")();
  int64_t received = 0;
  // The opener is built on every transfer, and a silent server fails the read after 60 seconds.
  nb::object response =
      mod.attr("_v17_opener")().attr("open")(address, nb::arg("timeout") = kTimeoutSeconds);
  {
    auto response_closer = closing(response);
    // Any status outside 200 to 299 becomes a model error before any bytes are written.
    int status = nb::cast<int>(response.attr("status"));
    if (status < 200 || status > 299) {
      model_error(fill(kHttpStatusText, file, std::to_string(status)));
    }
    nb::object bar = mod.attr("_ProgressBar")(nb::arg("total") = expected, nb::arg("desc") = file);
    auto bar_closer = closing(bar);
    // "wb" truncates a part file left by an earlier try of the same process id.
    nb::object out = builtins.attr("open")(tmp, "wb");
    auto out_closer = closing(out);
    for (;;) {
      nb::object chunk = response.attr("read")(kChunk);
      int64_t n = static_cast<int64_t>(nb::len(chunk));
      if (n == 0) break;
      received += n;
      if (received > expected) break;  // never keep bytes past the expected size
      digest.attr("update")(chunk);
      out.attr("write")(chunk);
      bar.attr("update")(n);
    }
  }
  // The hash covers only the bytes that were written, never the chunk that crossed the expected
  // size.
  nb::object hex = digest.attr("hexdigest")();
  // With 100 bytes expected, both a short body of 99 and a longer one that crosses 100 fail here.
  if (received != expected || !same_text(hex, record["sha256"])) {
    model_error(fill(kAlteredText, file));
  }
  // The part file sits in the same directory as the destination, so os.replace only renames it
  // into place.
  kanpr::import("os").attr("replace")(tmp, mod.attr("_v17_model_path")(file));
}

void fetch_model(const std::string& file, nb::object record, nb::object address) {
  nb::object os = kanpr::import("os");
  nb::object dest = mod.attr("_v17_model_path")(file);
  // The process id keeps two processes fetching the same file from sharing a part file, for
  // example "<dest>.part1234".
  nb::object tmp = pyfmt::fill("{}.part{}", dest, os.attr("getpid")());
  int64_t expected = record_size(record);
  std::string gen = kanpr::pyfmt::str(kanpr::import("builtins").attr("int")(record["gen"]));

  bool usable = false;
  if (nb::isinstance<nb::str>(address)) {
    std::string addr = nb::cast<std::string>(address);
    std::string tail = "g" + gen + "/" + file + "?";
    for (const char* base_name : {"_V17_CDN_BASE", "_V17_BUCKET_BASE"}) {
      std::string base = nb::cast<std::string>(nb::str(mod.attr(base_name)));
      if (addr.rfind(base + tail, 0) == 0) usable = true;
    }
  }
  nb::object store = os.attr("path").attr("dirname")(dest);
  // None is checked before usability, so a missing source gets the message about filling the
  // store.
  if (address.is_none()) {
    model_error(kanpr::pyfmt::fill(kNoSourceText, nb::arg("file") = file, nb::arg("store") = store,
                                   nb::arg("hint") = models::kFillStoreHint)
                    .c_str());
  }
  if (!usable) model_error(fill(kNoAddressText, file));

  os.attr("makedirs")(store, nb::arg("exist_ok") = true);

  // Removes a leftover part file. An OSError while removing is ignored. After a successful replace
  // the file is gone, so nothing happens.
  auto clean_up = [&]() {
    try {
      if (nb::cast<bool>(os.attr("path").attr("exists")(tmp))) os.attr("remove")(tmp);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_OSError)) throw;
    }
  };
  try {
    transfer(file, record, nb::cast<std::string>(address), tmp, expected);
  } catch (nb::python_error& e) {
    clean_up();
    // Model errors raised inside the transfer, such as an altered download, pass unchanged.
    if (e.matches(g_model_error)) throw;
    if (e.matches(kanpr::import("urllib.error").attr("HTTPError"))) {
      int code = nb::cast<int>(e.value().attr("code"));
      // Status 403 gets the used-address message, and any other HTTP status the generic status
      // message.
      if (code == kUsedAddressStatus) model_error(fill(kUsedAddressText, file));
      model_error(fill(kHttpStatusText, file, std::to_string(code)));
    }
    if (is_ordinary_error(e)) model_error(fill(kConnectionText, file));
    throw;  // interruptions pass through unconverted
  }
  clean_up();
}

}  // namespace

void register_download(nb::module_& m) {
  nb::class_<ProgressBar>(m, "_ProgressBar")
      .def(
          "__init__",
          [](ProgressBar* self, int64_t total, std::string desc) {
            // nanobind hands __init__ uninitialised storage, so the object is built in place.
            new (self) ProgressBar{total, 0, std::move(desc)};
          },
          nb::arg("total") = 0, nb::arg("desc") = "")
      .def_rw("total", &ProgressBar::total)
      .def_rw("current", &ProgressBar::current)
      .def_rw("desc", &ProgressBar::desc)
      .def("update", &ProgressBar::update, nb::arg("n"))
      .def("close", &ProgressBar::close);

  // A subclass of the standard redirect handler, made at load like any class.
  nb::object base = kanpr::import("urllib.request").attr("HTTPRedirectHandler");
  // The class body for type(): the module and qualified names, plus the redirect override bound as
  // a method.
  nb::dict body;
  body["__module__"] = m.attr("__name__");
  body["__qualname__"] = "_HttpsOnlyRedirect";
  body["redirect_request"] =
      nb::cpp_function(&redirect_request, nb::is_method(), nb::name("redirect_request"),
                       nb::arg("req").none(), nb::arg("fp").none(), nb::arg("code").none(),
                       nb::arg("msg").none(), nb::arg("headers").none(), nb::arg("newurl").none());
  // A real Python subclass of HTTPRedirectHandler, created once at registration. make_opener
  // instantiates it through mod.
  m.attr("_HttpsOnlyRedirect") =
      kanpr::import("builtins").attr("type")("_HttpsOnlyRedirect", nb::make_tuple(base), body);

  m.def("_v17_opener", &make_opener);
  m.def("_v17_model_matches", &model_matches, nb::arg("path"), nb::arg("record"));
  // The address may be None, which gives the message about filling the store.
  m.def("_v17_fetch_model", &fetch_model, nb::arg("file_name"), nb::arg("record"),
        nb::arg("address").none());
}

}  // namespace kanpr::p
