// The HTTP refusals of the application's routes: one table, so every route
// raises the same status and text.
#pragma once

#include "kanpr/raster.hpp"

namespace kanpr::server_app {

struct Refusal {
  int status;
  const char* detail;
};

// clang-format off
inline constexpr Refusal kImageStorageNotConfigured{404, "Image storage not configured"};
inline constexpr Refusal kImageNotFound{404, "Image not found"};
inline constexpr Refusal kMissingRegion{400, "Missing 'region' field"};
// Filled with the name, cut to its first 64 characters.
inline constexpr Refusal kUnknownRegion{400, "Unknown region '{}': the region names are listed at GET /api/regions"};
inline constexpr Refusal kMissingModels{400, "Provide 'detector_model' and/or 'ocr_model'"};
inline constexpr Refusal kModelReloadFailed{500, "Model reload failed -- reverted to previous models"};
inline constexpr Refusal kBadMmcBackend{400, "backend must be 'cloud' or 'local'"};
inline constexpr Refusal kBadThreadCount{400, "Thread count must be between 1 and 32"};
inline constexpr Refusal kMissingUrl{400, "Missing 'url' field"};
inline constexpr Refusal kUrlNotText{400, "'url' must be a string"};
inline constexpr Refusal kRegionNotText{400, "'region' must be a string"};
// Filled with the URL parser's reason.
inline constexpr Refusal kMalformedUrl{400, "Malformed URL: {}"};
// The history routes answer 404, the watchlist routes 503, with one text.
inline constexpr Refusal kHistoryNoDatabase{404, "Database not initialized"};
inline constexpr Refusal kWatchlistNoDatabase{503, "Database not initialized"};
inline constexpr Refusal kDetectionNotFound{404, "Detection not found"};
// The figure matches kMaxSearchText of the history routes.
inline constexpr Refusal kSearchTextTooLong{400, "Search text is too long (at most 200 characters)"};
// Filled with the query parameter's name (nan, inf and -inf parse as numbers).
inline constexpr Refusal kNotFiniteParameter{400, "{} must be a finite number"};
inline constexpr Refusal kBadBatchDeleteIds{400, "ids must be a non-empty list"};
inline constexpr Refusal kPlateRequired{400, "Plate text is required"};
// The figures match kMaxWatchlistPlate and kMaxWatchlistLabel of the watchlist routes.
inline constexpr Refusal kPlateTooLong{400, "Plate text is too long (at most 32 characters)"};
inline constexpr Refusal kLabelTooLong{400, "Label is too long (at most 500 characters)"};
inline constexpr Refusal kWatchlistEntryNotFound{404, "Watchlist entry not found"};
inline constexpr Refusal kModelsNotLoaded{503, "Models are not loaded"};
inline constexpr Refusal kImageTooLarge{413, "Image too large (limit 32 MiB)"};
// Filled with the width and height and the limit in megapixels.
inline constexpr Refusal kTooManyPixels{413, "Image too large: {} x {} pixels (limit {} megapixels)"};
// The decoder refuses still larger images before it tells their size.
inline constexpr Refusal kFarTooManyPixels{413, "Image too large: more than {} pixels (limit {} megapixels)"};
// Filled with the width and height and the longest side the stored JPEG
// pictures can carry.
inline constexpr Refusal kSideTooLong{413, "Image too large: {} x {} pixels (limit {} pixels a side)"};
// Filled with the format's name; the library and the console give the same text.
inline constexpr Refusal kUnsupportedFormat{415, raster::kUnsupportedFormat};
inline constexpr Refusal kTooManyImages{413, "Too many images (limit 100 per batch)"};
inline constexpr Refusal kBatchTooLarge{413, "Batch too large (limit 256 MiB in all)"};
inline constexpr Refusal kJsonBodyTooLarge{413, "Request body too large (limit 1 MiB)"};
inline constexpr Refusal kImageJsonBodyTooLarge{413, "Request body too large (limit 48 MiB)"};
inline constexpr Refusal kBodyNotJson{400, "Request body is not valid JSON"};
inline constexpr Refusal kBodyNotObject{400, "Request body must be a JSON object"};
// The figure matches kMaxJsonDepth.
inline constexpr Refusal kBodyTooDeep{400, "Request body is nested too deep (limit 64 levels)"};
inline constexpr Refusal kBodyNonFinite{400, "Request body holds a number JSON cannot carry (NaN, Infinity or out of range)"};
inline constexpr Refusal kBodyNotUtf8{400, "Request body is not valid UTF-8"};
// Filled with the escape as the body spells it.
inline constexpr Refusal kBodyLoneSurrogate{400, "Request body holds a lone surrogate escape ({}): JSON text must be Unicode"};
inline constexpr Refusal kBodyWideEncoding{400, "Request body is UTF-16 or UTF-32: JSON bodies must be UTF-8"};
// Filled with the integer's first digits, its digit count and the
// interpreter's limit on digits (sys.get_int_max_str_digits()).
inline constexpr Refusal kBodyLongInteger{400, "Request body holds an integer too long to read: {}... ({:,} digits, limit {:,})"};
// The figure matches kMaxJsonValues.
inline constexpr Refusal kBodyTooManyValues{400, "Request body holds too many values (limit 1,000,000)"};
// The figure matches kMaxJsonTextMiB.
inline constexpr Refusal kBodyTooMuchText{400, "Request body would take too much memory to read (limit 140 MiB of text): Python stores the whole body, and each string in it, at the width of its widest character, 4 bytes a character for one beyond the Basic Multilingual Plane (an emoji, say); keep large values to ASCII, such as base64, and other characters to short values"};
inline constexpr Refusal kTooManyIds{413, "Too many ids (limit 10000 per request)"};
inline constexpr Refusal kInternalUrl{400, "URLs pointing to private/internal networks are not allowed"};
// Statistics and the history list and search without a database.
inline constexpr Refusal kRecordsNoDatabase{503, "Database not initialized"};
// Filled with what failed: SQLite's text ("disk I/O error", "database or disk
// is full") or the system's for a file ("No space left on device").
inline constexpr Refusal kStorageError{503, "Storage error: {}"};
inline constexpr Refusal kPeriodOutOfRange{400, "period is out of range: the cut-off date cannot be represented"};
// clang-format on

}  // namespace kanpr::server_app
