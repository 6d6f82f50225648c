// The image limits the server holds every request to, over HTTP and over the
// tool endpoint alike, with their refusals (refusals.hpp). Constants and
// inline judgements only, so that the tool protocol module shares them
// without depending on this module's code.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "refusals.hpp"

namespace kanpr::server_app {

// The largest image body the server decodes; larger ones are refused (413).
inline constexpr std::size_t kMaxImageBytes = std::size_t(32) << 20;

// What each byte is to the lenient base64 decoder: a character of its
// alphabet, padding, or anything else, which it skips.
enum class Base64Kind : unsigned char { kSkipped, kAlphabet, kPad };
inline constexpr auto kBase64Kinds = [] {
  std::array<Base64Kind, 256> kinds{};
  for (int c = 0; c < 256; ++c) {
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    kinds[c] = alphabet   ? Base64Kind::kAlphabet
               : c == '=' ? Base64Kind::kPad
                          : Base64Kind::kSkipped;
  }
  return kinds;
}();

// The bytes base64 text decodes to as the lenient decoder reads it
// (binascii.a2b_base64 without strict mode): characters outside the
// alphabet, such as the line breaks of wrapped text, are skipped, and padding
// that completes a group of four ends the text. Each character of a group
// but its first ends a byte.
inline std::size_t base64_decoded_size(std::string_view text) {
  std::size_t characters = 0;
  unsigned pads = 0;  // padding since the last character of the alphabet
  for (const char c : text) {
    const Base64Kind kind = kBase64Kinds[static_cast<unsigned char>(c)];
    if (kind == Base64Kind::kAlphabet) {
      ++characters;
      pads = 0;
    } else if (kind == Base64Kind::kPad) {
      const unsigned in_group = characters % 4;
      if (in_group >= 2 && in_group + ++pads >= 4) break;
    }
  }
  const std::size_t last = characters % 4;
  return characters / 4 * 3 + (last > 1 ? last - 1 : 0);
}

// Whether base64 text `text` (a str) decodes to more than kMaxImageBytes:
// refused undecoded. Only text longer than the limit's plain encoding can,
// so shorter text is not scanned. Text beyond ASCII, which the decoder
// refuses whole, is judged by its length.
inline bool base64_beyond_limit(nanobind::handle text) {
  const auto length = std::size_t(PyUnicode_GET_LENGTH(text.ptr()));
  if (length * 3 / 4 <= kMaxImageBytes) return false;  // the most any text of its length gives
  if (!PyUnicode_IS_ASCII(text.ptr())) return true;
  const auto* data = static_cast<const char*>(PyUnicode_DATA(text.ptr()));
  return base64_decoded_size(std::string_view(data, length)) > kMaxImageBytes;
}

// The most pixels the server decodes in one image (an 8K frame has 33 million):
// a small compressed file can unpack into gigabytes.
inline constexpr long long kMaxImageMegapixels = 40;
inline constexpr long long kMaxImagePixels = kMaxImageMegapixels * 1000 * 1000;
// The longest side a JPEG file holds (libjpeg's limit): every stored picture
// is one.
inline constexpr long long kMaxImageSide = 65500;

// The deepest nesting of arrays and objects a JSON body may have; the
// server's own bodies have at most a handful of levels.
inline constexpr std::size_t kMaxJsonDepth = 64;
// The most values (strings, object keys included, numbers, literals, arrays
// and objects) a JSON body may hold. Parsed, each costs the interpreter up to
// about 100 bytes, so a body inside the image limit could otherwise grow the
// server by gigabytes; the largest batch deletion within its 1 MiB limit holds
// about 525,000.
inline constexpr std::size_t kMaxJsonValues = 1000000;
// The most memory the text of a JSON body may take parsed: the whole body as
// one string plus each string value, each stored at 1, 2 or 4 bytes a
// character by its widest one. Reading takes about 100 MB more at its peak
// (the body's bytes, and while a string with escapes is built, a copy of it
// before it widens). An ASCII body at the 48 MiB limit takes at most 96 MiB,
// and a short value beyond Latin-1 beside a base64 image at the image limit
// widens the whole body's string to 2 bytes a character (128 MiB); one emoji
// in the image's string would make it 340 MiB.
inline constexpr std::uint64_t kMaxJsonTextMiB = 140;
inline constexpr std::uint64_t kMaxJsonText = kMaxJsonTextMiB << 20;

}  // namespace kanpr::server_app
