// Bounded line-by-line reading of small text files (os-release, upstream
// definitions, exporter arguments) without ever blocking on special files.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// Longest line the observers read; a longer line ends the reading.
inline constexpr size_t kObserverMaxLine = 64 * 1024;

// Outcome of scanning a file line by line.
struct LineScan {
  // The file could be opened (it is a regular file, or a link to one).
  bool opened = false;
  // Why opening or reading failed; lines already handed out stay handed out.
  Error error;
  // errno of a failed open (0 otherwise).
  int openErrno = 0;
};

// Calls `onLine` for each line of the file at `path` (line end removed).
// Opens without blocking: a FIFO, socket or device is not read and reports
// an open failure. Reading stops at the first line longer than kObserverMaxLine.
LineScan scanLines(const std::string& path, const std::function<void(std::string_view)>& onLine);

}  // namespace qv
