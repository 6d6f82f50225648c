#include "kanpr/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "kanpr/py.hpp"

namespace kanpr {
namespace {

constexpr unsigned kGroupOrOther = 0077;

constexpr const char* kEmbeddedNull = "embedded null byte";

// The path as the system calls take it; a NUL inside is refused as Python's
// own file functions refuse it, rather than naming a shorter path.
std::string native_path(nb::handle path) {
  nb::bytes encoded = nb::borrow<nb::bytes>(import("os").attr("fsencode")(path));
  std::string native(encoded.c_str(), encoded.size());
  if (native.find('\0') != std::string::npos) raise(PyExc_ValueError, kEmbeddedNull);
  return native;
}

// stat when `follow`, lstat otherwise; symbolic links themselves are never changed.
void tighten(const std::string& path, unsigned mode, bool follow) {
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return;
  if (S_ISLNK(st.st_mode) || (st.st_mode & kGroupOrOther) == 0) return;
  ::chmod(path.c_str(), mode);
}

}  // namespace

void tighten_mode(nb::handle path, unsigned mode) { tighten(native_path(path), mode, true); }

void private_file(nb::handle path) {
  const std::string native = native_path(path);
  const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kOwnerOnlyFile);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  tighten(native, kOwnerOnlyFile, true);
}

void private_folder(nb::handle path) {
  const std::string native = native_path(path);
  // The mode given to mkdir is narrowed by the umask, never widened.
  if (::mkdir(native.c_str(), kOwnerOnlyFolder) == 0) return;
  const int error = errno;
  struct stat st;
  if (error != EEXIST || ::stat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw nb::python_error();
  }
  tighten(native, kOwnerOnlyFolder, true);
}

void tighten_tree(nb::handle folder) {
  const std::string root = native_path(folder);
  nb::gil_scoped_release unlocked;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code gone;  // an entry removed meanwhile is simply passed over
    const fs::file_status status = it->symlink_status(gone);
    if (gone) continue;
    if (fs::is_directory(status))
      tighten(it->path().string(), kOwnerOnlyFolder, false);
    else if (fs::is_regular_file(status))
      tighten(it->path().string(), kOwnerOnlyFile, false);
  }
  tighten(root, kOwnerOnlyFolder, false);
}

}  // namespace kanpr
