// A log's read position kept on disk: the offset file (a decimal offset and a
// newline) and beside it the identity file naming the file the offset is in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "pipeline/file_identity.h"

namespace qv {

// The offset stored in `path`: 0 for an empty path, an unreadable file, text
// that is not a decimal integer, or a negative value.
int64_t loadOffset(const std::string& path);

// The same, with nullopt where loadOffset gives 0 for want of an offset.
std::optional<int64_t> readOffset(const std::string& path);

// Writes `offset` and a newline as the whole content of `path` (0644), creating
// its directory (0755) when missing. An empty path does nothing; failures are ignored.
void saveOffset(const std::string& path, int64_t offset);

// An offset file kept open between saves and rewritten in place, for the
// once-per-line saves of a tailer. A failed descriptor is reopened on the
// next save.
class OffsetFile {
 public:
  explicit OffsetFile(std::string path);
  ~OffsetFile();
  OffsetFile(const OffsetFile&) = delete;
  OffsetFile& operator=(const OffsetFile&) = delete;

  // Stores `offset` as the file's whole content; an empty path stores nothing.
  Error save(int64_t offset);

  // False when the file held open is no longer the one the path names (it
  // was removed, or replaced by another file or a directory): the descriptor
  // is closed then, so the next save writes to the path again instead of to
  // a file no start reads. True when it still is, or none is held.
  bool stillAtPath();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  // Length of the content last written through fd_; unknown (npos) right
  // after opening, when the file may hold a longer text.
  size_t written_ = std::string::npos;
};

// The identity file kept beside the offset file `offsetPath` ("" for "").
std::string markPathFor(const std::string& offsetPath);

// The mark stored in `path`; nullopt when the file is missing, unreadable or
// malformed.
std::optional<FileMark> loadMark(const std::string& path);

// Stores `m` as the whole content of `path` (0644) through a temporary file
// renamed over it, creating its directory when missing. An empty path
// stores nothing.
Error saveMark(const std::string& path, const FileMark& m);

}  // namespace qv
