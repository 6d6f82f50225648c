// Owner-only access for the files that hold users' data: the API token, the
// detection history and the saved pictures. Other accounts on the machine
// get no access to them, read or write.
#pragma once

#include <nanobind/nanobind.h>

namespace kanpr {
namespace nb = nanobind;

inline constexpr unsigned kOwnerOnlyFile = 0600;
inline constexpr unsigned kOwnerOnlyFolder = 0700;

// Sets `path` (text, bytes or a path object; a symbolic link is followed) to
// `mode` when its group or others have any access. A path that is missing,
// belongs to another account or cannot be changed is left as it is: the
// owner's own access never depends on this.
void tighten_mode(nb::handle path, unsigned mode);

// Creates `path` as an empty owner-only file when nothing is there yet (so a
// program that opens it next, SQLite say, keeps that mode), else tightens it.
// A file that cannot be created is left for that program to report.
void private_file(nb::handle path);

// Creates the folder `path` owner-only (its parent must exist), else tightens it.
void private_folder(nb::handle path);

// Tightens `folder` and everything beneath it: folders to kOwnerOnlyFolder,
// files to kOwnerOnlyFile. Symbolic links are neither changed nor followed.
void tighten_tree(nb::handle folder);

}  // namespace kanpr
