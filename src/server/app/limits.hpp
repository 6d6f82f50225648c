// The image limits the server holds every request to, over HTTP and over the
// tool endpoint alike, with their refusals (refusals.hpp). Constants only, so
// that the tool protocol module shares them without depending on this
// module's code.
#pragma once

#include <cstddef>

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

}  // namespace kanpr::server_app
