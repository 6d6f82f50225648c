// The image limits the server holds every request to, over HTTP and over the
// tool endpoint alike, with their refusals (refusals.hpp). Constants only, so
// that the tool protocol module shares them without depending on this
// module's code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "refusals.hpp"

namespace kanpr::server_app {

// The largest image body the server decodes; larger ones are refused (413).
inline constexpr std::size_t kMaxImageBytes = std::size_t(32) << 20;
// Whether base64 text of `length` characters decodes to more than
// kMaxImageBytes (characters outside the alphabet aside): refused undecoded.
inline bool base64_beyond_limit(std::size_t length) { return length / 4 * 3 > kMaxImageBytes + 3; }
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
