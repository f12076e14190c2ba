// Copying the generated configuration directory into and out of snapshots.
//
// Only directories and regular files are copied; symbolic links, devices,
// sockets and pipes are skipped. Writes never pass through a symbolic link:
// a link found where a file or directory is to be written is replaced.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace qv {

// Creates `path` and any missing parents with `mode` (existing directories are
// left as they are); "mkdir PATH: not a directory" when a file is in the way.
Error mkdirAll(const std::string& path, mode_t mode);

// Copies the tree under `src` into `dst` (created with parents, 0755). A
// missing `src` copies nothing and succeeds. Entries go in name order; each
// copied directory gets its source's permission bits. The first failure stops
// the copy and is returned; what was copied stays. A source directory that is
// `dst` itself (a destination inside the source) is not descended into.
Error copyDir(const std::string& src, const std::string& dst);

// Copies the regular file `src` to `dst`, creating dst's parent directories
// (0755). A new `dst` gets `mode`; an existing one is truncated and keeps its
// own mode.
Error copyFile(const std::string& src, const std::string& dst, mode_t mode);

}  // namespace qv
