// JSON bodies the routes could not answer truly, or whose reading alone would
// cost the server dearly: text that is not UTF-8 (Python's parser would guess
// UTF-16 or UTF-32 from NUL bytes and byte-order marks, or fail on bytes that
// are no characters), numbers JSON cannot carry (NaN, Infinity, or beyond a
// double's range, which Python reads as an infinity and then cannot write
// back in an answer), lone surrogate escapes (JSON text is Unicode; Python
// reads "\ud800" into a string that no answer, log line or database row can
// encode), integers longer than the interpreter converts, nesting deeper
// than any of the server's bodies has, more values than any of them holds
// (each parsed value costs far more memory than its text), and text that
// Python would store at several times its size (one character beyond the
// Basic Multilingual Plane makes a whole string take 4 bytes a character).
// The body is read whole (the body limit stands in front) and scanned once
// before the route parses it; anything else, malformed JSON included, is the
// route's to answer.
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "../app.hpp"
#include "kanpr/pyfmt.hpp"

namespace kanpr::server_app {
namespace {

enum class JsonFault {
  kNone,
  kWideEncoding,
  kNotUtf8,
  kTooDeep,
  kNonFinite,
  kLoneSurrogate,
  kLongInteger,
  kTooManyValues,
  kTooMuchText
};

struct ScanResult {
  JsonFault fault = JsonFault::kNone;
  std::string_view shown;  // the integer too long to read, or the lone surrogate's escape
};

// Leading digits of a refused integer shown in the refusal.
constexpr size_t kShownDigits = 16;
// The smallest limit the interpreter allows on an integer's digits
// (sys.int_info.str_digits_check_threshold): shorter ones are never asked about.
constexpr size_t kIntDigitsThreshold = 640;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` at `at` spells `word`.
bool spells(std::string_view text, size_t at, std::string_view word) {
  return text.substr(at, word.size()) == word;
}

// Python's reading of a number with a fraction or an exponent: an infinity
// when it is beyond a double's range.
bool reads_as_infinity(std::string_view token) {
  const std::string copy(token);
  char* end = nullptr;
  const double value = PyOS_string_to_double(copy.c_str(), &end, nullptr);
  if (PyErr_Occurred()) PyErr_Clear();  // no number at all: the parser's to refuse
  return value == Py_HUGE_VAL || value == -Py_HUGE_VAL;
}

// The interpreter's limit on the digits of an integer it converts from text
// (0: none).
size_t int_digit_limit() {
  return nb::cast<size_t>(import("sys").attr("get_int_max_str_digits")());
}

// The encoding Python's parser reads a body of bytes in (json.detect_encoding):
// byte-order marks first, then NUL bytes among the first two. Anything but
// UTF-8 is refused, so the scan judges the very text the route reads. A UTF-8
// byte-order mark is skipped, as Python does: `bom` tells its length.
bool read_as_utf8(std::string_view body, size_t& bom) {
  bom = 0;
  if (spells(body, 0, std::string_view("\x00\x00\xFE\xFF", 4)) || spells(body, 0, "\xFF\xFE") ||
      spells(body, 0, "\xFE\xFF"))
    return false;  // the marks of UTF-32 and UTF-16 (FF FE 00 00 begins with FF FE)
  if (spells(body, 0, "\xEF\xBB\xBF")) {
    bom = 3;
    return true;
  }
  if (body.size() >= 4 || body.size() == 2) return body[0] != '\0' && body[1] != '\0';
  return true;
}

// The length of the UTF-8 sequence starting at `at` with a byte of 0x80 or
// more; 0 when it is none (overlong forms and surrogates included).
size_t utf8_sequence(std::string_view text, size_t at) {
  const auto byte = [&](size_t k) -> unsigned {
    return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0;
  };
  const auto follows = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return byte(k) >= lo && byte(k) <= hi;
  };
  const unsigned lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF) return follows(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
    return follows(1, lo, hi) && follows(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
    return follows(1, lo, hi) && follows(2) && follows(3) ? 4 : 0;
  }
  return 0;
}

// The first position from `at` that ends or escapes a string or starts a
// multi-byte character, eight bytes at a time: a base64 image is tens of
// megabytes of one string.
size_t skip_plain(std::string_view text, size_t at) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  while (at + 8 <= text.size()) {
    uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    if ((word & kHighs) | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) break;
    at += 8;
  }
  while (at < text.size() && text[at] != '"' && text[at] != '\\' &&
         static_cast<unsigned char>(text[at]) < 0x80)
    ++at;
  return at;
}

// The bytes a character takes in a Python string: 1 up to U+00FF, 2 up to
// U+FFFF, 4 beyond. A string is stored at the width of its widest character.
unsigned python_char_width(uint32_t code) { return code < 0x100 ? 1 : code < 0x10000 ? 2 : 4; }

// The width of the UTF-8 sequence of `n` bytes led by `lead`: two-byte ones
// led by C2 or C3 are U+0080 to U+00FF.
unsigned sequence_width(char lead, size_t n) {
  if (n == 2) return static_cast<unsigned char>(lead) <= 0xC3 ? 1 : 2;
  return n == 3 ? 2 : 4;
}

// The value of the four hex digits at `at`, or -1 when they are none.
long hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  long value = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const char c = text[k];
    const int digit = is_digit(c)            ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool is_high_surrogate(long code) { return code >= 0xD800 && code <= 0xDBFF; }
bool is_low_surrogate(long code) { return code >= 0xDC00 && code <= 0xDFFF; }

// The escape at `at` (its backslash) as Python's parser decodes it: its
// length in bytes and the width of the one character it stands for. A high
// surrogate followed by an escaped low one is one character beyond the
// Basic Multilingual Plane; either alone sets `lone`. An escaped byte that
// starts a multi-byte sequence is left for the caller to check.
size_t escape_length(std::string_view text, size_t at, unsigned& width, bool& lone) {
  width = 1;
  if (at + 1 >= text.size() || static_cast<unsigned char>(text[at + 1]) >= 0x80) return 1;
  if (text[at + 1] != 'u') return 2;
  const long code = hex4(text, at + 2);
  if (code < 0) return 2;  // the parser's to refuse
  if (is_high_surrogate(code) && spells(text, at + 6, "\\u") &&
      is_low_surrogate(hex4(text, at + 8))) {
    width = 4;
    return 12;
  }
  lone = is_high_surrogate(code) || is_low_surrogate(code);
  width = python_char_width(static_cast<uint32_t>(code));
  return 6;
}

// The end of the run of digits from `at`.
size_t digits_end(std::string_view text, size_t at) {
  while (at < text.size() && is_digit(text[at])) ++at;
  return at;
}

// The number at `at` as Python's parser reads it: an optional minus, the
// integer part (0, or digits not starting with 0), a fraction only when a
// digit follows the point, an exponent only when a digit ends it. Sets
// `is_float` when it has a fraction or an exponent; the end, or `at` when no
// number starts there.
size_t python_number_end(std::string_view text, size_t at, bool& is_float) {
  is_float = false;
  size_t i = at;
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size() || !is_digit(text[i])) return at;
  i = text[i] == '0' ? i + 1 : digits_end(text, i);
  if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
    is_float = true;
    i = digits_end(text, i + 1);
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t e = i + 1;
    if (e < text.size() && (text[e] == '-' || text[e] == '+')) ++e;
    const size_t end = digits_end(text, e);
    if (end > e) {
      is_float = true;
      i = end;
    }
  }
  return i;
}

// One pass over the body: its encoding, the memory its text takes parsed,
// and outside strings its nesting, values and numbers. Integers are kept
// exact by Python and written back unchanged: only their length matters.
ScanResult scan(std::string_view body) {
  size_t bom = 0;
  if (!read_as_utf8(body, bom)) return {JsonFault::kWideEncoding};
  const std::string_view text = body.substr(bom);
  size_t depth = 0, values = 0;
  size_t int_limit = SIZE_MAX;  // asked of the interpreter when first needed
  const auto counted = [&] { return ++values <= kMaxJsonValues; };
  // Python decodes the whole body into one string, as wide as its widest
  // character, then makes each string value (keys included) a string of its
  // own, as wide as its own widest character, escapes decoded.
  size_t continuation_bytes = 0;  // the body's bytes less its characters
  unsigned body_width = 1;
  uint64_t strings_bytes = 0;
  // The UTF-8 character at `i`, a byte of 0x80 or more: its length (0 when
  // it is none), counted into the body's width.
  const auto raw_character = [&](size_t i, unsigned& width) {
    const size_t n = utf8_sequence(text, i);
    if (n == 0) return n;
    width = sequence_width(text[i], n);
    body_width = std::max(body_width, width);
    continuation_bytes += n - 1;
    return n;
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    unsigned width = 1;
    if (static_cast<unsigned char>(c) >= 0x80) {
      const size_t n = raw_character(i, width);
      if (n == 0) return {JsonFault::kNotUtf8};
      i += n;
    } else if (c == '"') {
      if (!counted()) return {JsonFault::kTooManyValues};
      uint64_t characters = 0;
      unsigned string_width = 1;
      for (size_t plain = i + 1;; plain = i) {
        i = skip_plain(text, plain);
        characters += i - plain;
        if (i >= text.size() || text[i] == '"') break;
        bool lone = false;
        const size_t n =
            text[i] == '\\' ? escape_length(text, i, width, lone) : raw_character(i, width);
        if (n == 0) return {JsonFault::kNotUtf8};
        if (lone) return {JsonFault::kLoneSurrogate, text.substr(i, n)};
        string_width = std::max(string_width, width);
        ++characters;
        i += n;
      }
      strings_bytes += characters * string_width;
      ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return {JsonFault::kTooDeep};
      if (!counted()) return {JsonFault::kTooManyValues};
      ++i;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
      ++i;
    } else if ((c == 'N' && spells(text, i, "NaN")) || (c == 'I' && spells(text, i, "Infinity")) ||
               (c == '-' && spells(text, i, "-Infinity"))) {
      return {JsonFault::kNonFinite};
    } else if (c == '-' || is_digit(c)) {
      bool is_float = false;
      const size_t end = python_number_end(text, i, is_float);
      if (end == i) {
        ++i;  // a lone minus: the parser's to refuse
        continue;
      }
      if (!counted()) return {JsonFault::kTooManyValues};
      const std::string_view number = text.substr(i, end - i);
      if (is_float) {
        if (reads_as_infinity(number)) return {JsonFault::kNonFinite};
      } else {
        const size_t digits = number.size() - (number[0] == '-');
        if (digits > kIntDigitsThreshold) {
          if (int_limit == SIZE_MAX) int_limit = int_digit_limit();
          if (int_limit != 0 && digits > int_limit) return {JsonFault::kLongInteger, number};
        }
      }
      i = end;
    } else if ((c == 't' && spells(text, i, "true")) || (c == 'n' && spells(text, i, "null")) ||
               (c == 'f' && spells(text, i, "false"))) {
      if (!counted()) return {JsonFault::kTooManyValues};
      i += c == 'f' ? 5 : 4;
    } else {
      ++i;
    }
  }
  const uint64_t body_bytes = uint64_t(text.size() - continuation_bytes) * body_width;
  if (body_bytes + strings_bytes > kMaxJsonText) return {JsonFault::kTooMuchText};
  return {};
}

// Names the escape as the body spells it ("\\ud800").
void refuse_lone_surrogate(std::string_view escape) {
  const std::string shown(escape);
  http_error(kBodyLoneSurrogate.status, pyfmt::fill(kBodyLoneSurrogate.detail, shown));
}

void refuse_long_integer(std::string_view number) {
  const size_t digits = number.size() - (number[0] == '-');
  const std::string shown(number.substr(0, kShownDigits + (number[0] == '-')));
  http_error(kBodyLongInteger.status,
             pyfmt::fill(kBodyLongInteger.detail, shown, digits, int_digit_limit()));
}

void check_json(nb::handle body) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(body.ptr(), &data, &size) != 0) throw nb::python_error();
  const ScanResult result = scan(std::string_view(data, static_cast<size_t>(size)));
  switch (result.fault) {
    case JsonFault::kWideEncoding:
      refuse(kBodyWideEncoding);
    case JsonFault::kNotUtf8:
      refuse(kBodyNotUtf8);
    case JsonFault::kTooDeep:
      refuse(kBodyTooDeep);
    case JsonFault::kNonFinite:
      refuse(kBodyNonFinite);
    case JsonFault::kLoneSurrogate:
      refuse_lone_surrogate(result.shown);
    case JsonFault::kLongInteger:
      refuse_long_integer(result.shown);
    case JsonFault::kTooManyValues:
      refuse(kBodyTooManyValues);
    case JsonFault::kTooMuchText:
      refuse(kBodyTooMuchText);
    case JsonFault::kNone:
      return;
  }
}

// A receive that hands the route the body already read, then passes on to
// the connection's own (which tells of a disconnect).
nb::object replayed(nb::object body, nb::object receive) {
  auto pending = std::make_shared<bool>(true);
  return connection_callable(
      "receive", aio::hold(
                     [pending](nb::handle body, nb::handle inner, nb::args, nb::kwargs) {
                       if (!*pending) return inner();
                       *pending = false;
                       nb::dict message;
                       message["type"] = "http.request";
                       message["body"] = body;
                       message["more_body"] = false;
                       return aio::ready(message);
                     },
                     body, receive));
}

}  // namespace

nb::object guard_json(nb::object app) {
  return http_layer("_guard_json", std::move(app),
                    [](nb::handle inner, nb::object scope, nb::object receive, nb::object send) {
                      nb::object route = nb::borrow(inner);
                      nb::object body = mod.attr("Request")(scope, receive).attr("body")();
                      return aio::then(std::move(body), [=](nb::object read) {
                        check_json(read);
                        return aio::wait_for(route(scope, replayed(read, receive), send));
                      });
                    });
}

}  // namespace kanpr::server_app
