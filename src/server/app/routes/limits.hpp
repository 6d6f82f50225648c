// Limits on the images a request may carry, shared by the recognition routes
// and the tool server.
#pragma once

#include <Python.h>

namespace kanpr::server_app {

// Largest image one request may carry (upload, base64, raw body, download,
// each batch item), and the batch limits.
inline constexpr Py_ssize_t kMaxImageBytes = Py_ssize_t(32) << 20;
inline constexpr const char* kImageTooLarge = "Image too large (limit 32 MiB)";
inline constexpr Py_ssize_t kMaxBatchImages = 100;
inline constexpr Py_ssize_t kMaxBatchBytes = Py_ssize_t(256) << 20;
inline constexpr const char* kTooManyImages = "Too many images (limit 100 per batch)";
inline constexpr const char* kBatchTooLarge = "Batch too large (limit 256 MiB in all)";

}  // namespace kanpr::server_app
