// Local enrichment: one vehicle crop per plate sent to the server's chat
// endpoint, and the JSON object in each answer turned into the plate's
// make/model/colour attributes.
#include <algorithm>
#include <cmath>
#include <string>

#include "backend.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/scope.hpp"

namespace kanpr::mmc_local {
using namespace nb::literals;
namespace {

// Sends a crop of each plate's vehicle, as a base64 JPEG with the backend's prompt, to the
// server's chat-completions endpoint and turns the JSON object in each reply into flat mmc_*
// attributes. enrich converts the blue-green-red frame to an RGB image once, then per plate calls
// `_expand_crop`, `_generate`, `_extract_json` and `_to_mmc` through `self`, so replacements on a
// subclass or instance take effect. LocalBackend supplies the server URL, prompt, expansion,
// target size, token limit and JPEG quality. A reply without usable JSON gives default attributes,
// while request errors reach the caller.
constexpr const char* kBackendName = "local";
constexpr const char* kChatPath = "/v1/chat/completions";
constexpr const char* kDataPrefix = "data:image/jpeg;base64,";
constexpr const char* kUnknown = "unknown";
constexpr int kRequestTimeout = 180;
constexpr const char* kBadFrame = "img must be an 8-bit height x width x 3 array";

// Accepts whatever PyFloat_AsDouble does, ints included; -1.0 counts as failure only when a Python
// error is also pending, since -1.0 is a valid value.
double number(nb::handle value) {
  const double x = PyFloat_AsDouble(value.ptr());
  if (x == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return x;
}

// int(x) as a Python integer: a coordinate far outside the frame reaches the
// image library as it is, never as a wrapped-around C++ integer.
nb::object trunc(double x) {
  nb::object i = nb::steal(PyNumber_Long(nb::float_(x).ptr()));
  if (!i.is_valid()) throw nb::python_error();  // infinity, as int() refuses it
  return i;
}

nb::object lanczos() { return mod.attr("Image").attr("Resampling").attr("LANCZOS"); }

nb::object expand_crop(nb::handle pic, nb::handle ltrb, long long expand10, long long target_long) {
  nb::tuple size = nb::cast<nb::tuple>(pic.attr("size"));
  const double W = number(size[0]), H = number(size[1]);
  const double k = static_cast<double>(expand10) / 10.0;
  const double x1 = number(ltrb[0]) * W, y1 = number(ltrb[1]) * H;
  const double x2 = number(ltrb[2]) * W, y2 = number(ltrb[3]) * H;
  // A zero-width or zero-height box is treated as one pixel, so it still grows by k pixels per
  // side.
  const double bw = std::max(1.0, x2 - x1), bh = std::max(1.0, y2 - y1);
  nb::object cut = pic.attr("crop")(
      nb::make_tuple(trunc(std::max(0.0, x1 - k * bw)), trunc(std::max(0.0, y1 - k * bh)),
                     trunc(std::min(W, x2 + k * bw)), trunc(std::min(H, y2 + k * bh))));
  nb::tuple cut_size = nb::cast<nb::tuple>(cut.attr("size"));
  const long long cw = nb::cast<long long>(cut_size[0]), ch = nb::cast<long long>(cut_size[1]);
  // A cut with no width or height falls back to the whole picture, unscaled.
  if (cw == 0 || ch == 0) return nb::borrow(pic);
  const double s = static_cast<double>(target_long) / static_cast<double>(std::max(cw, ch));
  if (s == 1.0) return cut;
  // Truncation toward zero, never below one pixel.
  const long long nw = std::max(1LL, static_cast<long long>(cw * s));
  const long long nh = std::max(1LL, static_cast<long long>(ch * s));
  return cut.attr("resize")(nb::make_tuple(nw, nh), lanczos());
}

nb::object read_json(nb::handle body) { return mod.attr("json").attr("loads")(body); }

// Unlike expand_crop, this only shrinks: a picture whose longer side already fits target_long is
// sent as it is. Example: 1600x900 with target_long 800 gives scale 0.5 and 800x450. Returns the
// reply text and the seconds the request took.
nb::tuple generate(nb::handle self, nb::handle pil_img) {
  LocalBackend& b = nb::cast<LocalBackend&>(self);
  nb::object pic = pil_img.attr("convert")("RGB");
  nb::tuple size = nb::cast<nb::tuple>(pic.attr("size"));
  const long long w = nb::cast<long long>(size[0]), h = nb::cast<long long>(size[1]);
  const double scale = static_cast<double>(b.target_long) / static_cast<double>(std::max(w, h));
  if (scale < 1.0) {
    pic = pic.attr("resize")(nb::make_tuple(std::max(1LL, static_cast<long long>(w * scale)),
                                            std::max(1LL, static_cast<long long>(h * scale))));
  }
  nb::object buf = mod.attr("io").attr("BytesIO")();
  pic.attr("save")(buf, "format"_a = "JPEG", "quality"_a = b.jpeg_q);
  nb::object b64 =
      mod.attr("base64").attr("b64encode")(buf.attr("getvalue")()).attr("decode")("ascii");

  // One user turn whose content holds the image as a data URL followed by the prompt text; the
  // tuples are written as JSON arrays.
  nb::dict url;
  url["url"] = nb::str(kDataPrefix) + b64;
  nb::dict image_part;
  image_part["type"] = "image_url";
  image_part["image_url"] = url;
  nb::dict text_part;
  text_part["type"] = "text";
  text_part["text"] = b.prompt;
  nb::dict message;
  message["role"] = "user";
  message["content"] = nb::make_tuple(image_part, text_part);
  nb::dict body;
  body["messages"] = nb::make_tuple(message);
  body["temperature"] = 0;
  body["max_tokens"] = b.max_tok;
  nb::object data = mod.attr("json").attr("dumps")(body).attr("encode")("utf-8");

  nb::dict headers;
  headers["Content-Type"] = "application/json";
  nb::object endpoint = nb::str(b.server_url) + nb::str(kChatPath);
  nb::object request =
      mod.attr("urllib_request")
          .attr("Request")(endpoint, "data"_a = data, "headers"_a = headers, "method"_a = "POST");
  // The timing covers the request and reading and parsing the reply, not the encoding above.
  nb::object clock = mod.attr("time").attr("perf_counter");
  const double t0 = nb::cast<double>(clock());
  nb::object answer;
  {
    nb::object resp =
        mod.attr("urllib_request").attr("urlopen")(request, "timeout"_a = kRequestTimeout);
    auto closer = closing(resp);
    answer = read_json(resp.attr("read")());
  }
  const double seconds = nb::cast<double>(clock()) - t0;
  // A reply without choices[0].message.content raises here, and enrich does not catch it.
  nb::object choice = answer[nb::str("choices")][nb::int_(0)];
  nb::object content = choice[nb::str("message")][nb::str("content")];
  return nb::make_tuple(content, seconds);
}

// Takes the text from the first "{" to the last "}" inclusive, so words or code fences around one
// object are dropped; e.g. 'Sure: {"make": "x"} done' parses as {"make": "x"}. Empty or None text,
// or no such pair in that order, raises ValueError; invalid JSON raises from the parser.
nb::object extract_json(nb::handle answer) {
  if (answer.is_none() || !truthy(answer)) raise(PyExc_ValueError, "empty");
  nb::object s = answer.attr("find")("{"), e = answer.attr("rfind")("}");
  const long long start = nb::cast<long long>(s), end = nb::cast<long long>(e);
  if (start < 0 || end < 0 || end <= start) raise(PyExc_ValueError, "no json");
  nb::object piece = answer[nb::slice(nb::int_(start), nb::int_(end + 1), nb::none())];
  return read_json(piece);
}

// A value's text: texts as they are, lists and maps as JSON, everything else
// as Python writes it (None, True, 12, 0.5).
nb::object value_text(nb::handle value) {
  if (nb::isinstance<nb::list>(value) || nb::isinstance<nb::dict>(value)) {
    return mod.attr("json").attr("dumps")(value, "ensure_ascii"_a = false);
  }
  return nb::str(value);
}

// Anything float() refuses (None, a list, non-numeric text) counts as 0.0; numeric text is
// accepted, and the value is rounded to two places, e.g. "0.876" gives 0.88. Other errors
// propagate.
double confidence(nb::handle value) {
  nb::object f = nb::steal(PyNumber_Float(value.ptr()));
  if (!f.is_valid()) {
    nb::python_error e;
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) ||
        e.matches(PyExc_OverflowError)) {
      return 0.0;
    }
    throw e;
  }
  return pyfmt::round(PyFloat_AS_DOUBLE(f.ptr()), 2);
}

// For each name in the module's _FIELDS, writes mmc_<name> as trimmed one-line text and
// mmc_<name>_conf from the key <name>_conf. A missing field reads "unknown", except plate, which
// reads empty; e.g. {} with a field colour gives mmc_colour "unknown" and mmc_colour_conf 0.0.
nb::dict to_mmc(nb::handle d) {
  nb::dict out;
  for (nb::handle name : mod.attr("_FIELDS")) {
    const std::string key = nb::cast<std::string>(name);
    nb::object fallback = nb::str(key == "plate" ? "" : kUnknown);
    nb::object value = d.attr("get")(name, fallback);
    // Line breaks become spaces before trimming, so a value never spans lines in the output.
    nb::object text = value_text(value).attr("replace")("\n", " ").attr("replace")("\r", " ");
    out[nb::str(("mmc_" + key).c_str())] = text.attr("strip")();
    nb::object conf = d.attr("get")(nb::str((key + "_conf").c_str()), 0.0);
    out[nb::str(("mmc_" + key + "_conf").c_str())] = confidence(conf);
  }
  return out;
}

nb::dict enrich(nb::handle self, nb::handle img, nb::handle anpr_results) {
  LocalBackend& b = nb::cast<LocalBackend&>(self);
  nb::object clock = mod.attr("time").attr("perf_counter");
  const double t0 = nb::cast<double>(clock());
  nb::object np = mod.attr("np");
  nb::tuple shape = nb::tuple(img.attr("shape"));
  // Reversing the last axis of anything but a BGR frame would send a
  // mirrored or miscoloured picture instead of failing.
  if (nb::len(shape) != 3 || !shape[2].equal(nb::int_(3)) ||
      !img.attr("dtype").equal(np.attr("uint8"))) {
    raise(PyExc_ValueError, kBadFrame);
  }
  // Reversing the last axis turns BGR into RGB; ascontiguousarray makes a contiguous copy rather
  // than passing on a negative-stride view.
  nb::object rgb = np.attr("ascontiguousarray")(
      img[nb::make_tuple(nb::ellipsis(), nb::slice(nb::none(), nb::none(), nb::int_(-1)))]);
  nb::object picture = mod.attr("Image").attr("fromarray")(rgb);
  nb::list results;
  double model_sec = 0.0;
  for (nb::handle plate : anpr_results) {
    nb::object ltrb = plate.attr("get")("ltrb");
    nb::object to_send = picture;
    // A plate without ltrb, or with an empty one, is sent as the whole frame.
    if (!ltrb.is_none() && truthy(ltrb)) {
      to_send = self.attr("_expand_crop")(picture, ltrb, b.expand10, b.target_long);
    }
    // Not inside the try below: a failed request ends the whole call and no partial results are
    // returned.
    nb::tuple answer = nb::cast<nb::tuple>(self.attr("_generate")(to_send));
    // Sums the request times of all plates; mmc_request_sec below also counts conversion and
    // cropping.
    model_sec += number(answer[1]);
    nb::object attrs;
    try {
      attrs = self.attr("_to_mmc")(self.attr("_extract_json")(answer[0]));
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e)) throw;
      attrs = self.attr("_to_mmc")(nb::dict());
    }
    results.append(attrs);
  }
  nb::dict out;
  out["results"] = results;
  out["mmc_model_sec"] = pyfmt::round(model_sec, 3);
  out["mmc_request_sec"] = pyfmt::round(nb::cast<double>(clock()) - t0, 3);
  out["mmc_backend"] = kBackendName;
  return out;
}

}  // namespace

constexpr const char* kEnrichSignature =
    "def enrich(self, img: numpy.ndarray, anpr_results: list[dict[str, typing.Any]]) -> "
    "dict[str, typing.Any]";
constexpr const char* kEnrichDoc = R"(The vehicle attributes of each plate of one frame.

  img: the frame, a blue-green-red uint8 array.
  anpr_results: one dict per plate with "ltrb" (fractions of the frame's width
      and height), as the pipeline gives them.

Returns {"results": one dict of "mmc_*" keys per plate, "mmc_model_sec",
"mmc_request_sec", "mmc_backend": "local"}. Errors of the server reach the
caller.)";

// _generate is bound to the instance and the rest are static; enrich looks all of them up on self,
// so each can be replaced.
void register_enrich(BackendClass& cls) {
  cls.def("enrich", &enrich, nb::sig(kEnrichSignature), "img"_a.none(), "anpr_results"_a.none(),
          kEnrichDoc)
      .def("_generate", &generate, "pil_img"_a.none())
      .def_static("_expand_crop", &expand_crop, "pic"_a.none(), "ltrb"_a.none(), "expand10"_a,
                  "target_long"_a)
      .def_static("_extract_json", &extract_json, "text"_a.none())
      .def_static("_to_mmc", &to_mmc, "d"_a.none());
}

}  // namespace kanpr::mmc_local
