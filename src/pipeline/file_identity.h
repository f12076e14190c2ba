// Telling log files apart across renames, truncations and restarts: a file's
// identity (device, inode) and its first bytes, and opening only regular files.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv {

// A file's identity on this system: its device and inode numbers.
struct FileID {
  uint64_t dev = 0;
  uint64_t ino = 0;

  // True for an identity taken from a file (no inode is numbered 0).
  bool known() const { return ino != 0; }
  friend bool operator==(const FileID&, const FileID&) = default;
};

// The identity of the file `st` describes.
inline FileID fileIdOf(const struct stat& st) {
  return FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The kind of a file that is not a regular one, for messages ("FIFO", "directory", ...).
std::string_view fileKind(mode_t mode);

// The error of a log path that names something other than a regular file:
// "<op> <path>: not a regular file (<kind>)".
Error notRegularError(std::string_view op, std::string_view path, mode_t mode);

// Opens `path` for reading if it is a regular file, without blocking on a
// FIFO or a device (O_NONBLOCK, cleared again once the type is checked).
// On success `st` holds the open file's status; every failure reads
// "open <path>: ...".
Result<int> openRegular(const std::string& path, struct stat& st);

// How many of a file's first bytes tell it apart from another.
inline constexpr size_t kHeadBytes = 1024;

// Reads up to `n` bytes from the start of the open file `fd` into `out`;
// false on a read failure.
bool readHead(int fd, size_t n, std::string& out);

// True when the open file `fd` begins with `head`.
bool startsWith(int fd, std::string_view head);

// A file as a restart finds it again: its identity and the length and
// SHA-256 digest of its first bytes.
struct FileMark {
  FileID id;
  uint64_t headLen = 0;
  std::array<uint8_t, 32> headSha{};

  friend bool operator==(const FileMark&, const FileMark&) = default;
};

// The mark of file `id` whose first bytes are `head`.
FileMark markOf(FileID id, std::string_view head);

// True when the open file `fd` begins with the bytes `m` was made from.
bool startsWith(int fd, const FileMark& m);

// The mark's text: "<dev> <ino> <head length> <head SHA-256 in hex>\n".
std::string formatMark(const FileMark& m);

// The mark in `text` as formatMark writes it; nullopt for anything else.
std::optional<FileMark> parseMark(std::string_view text);

// A file beside a log that a rotation may have made from it.
struct RotatedFile {
  std::string path;
  FileID id;
  int64_t size = 0;
  struct timespec mtime {};
};

// True when `name` is a rotated copy's name of the log named `logName`: the
// log's name, then '.', '-' or '_' and a digit ("access.log.1",
// "access.log-20240101"), and no compressed file's ending.
bool isRotatedName(std::string_view name, std::string_view logName);

// The regular files (not links) of the log's directory with a rotated copy's
// name, changed at or after `since`: the `max` most recently changed, oldest
// change first.
std::vector<RotatedFile> rotatedFiles(const std::string& logPath, struct timespec since, size_t max);

}  // namespace qv
