// Streaming line reading over a file with a bounded line length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv {

// Starting size of a line reader's buffer.
inline constexpr size_t kLineBufferStart = 64 * 1024;
// Longest line a reader accepts, line end included.
inline constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;

// An error for a failed file operation: "<op> <path>: <system message>",
// e.g. "open /var/log/x: no such file or directory".
Error fileError(std::string_view op, std::string_view path, int errnum);

// The error of a line longer than the reader's limit.
Error lineTooLongError(size_t limit);

// Reads lines from an open descriptor. Lines end at '\n' (not included); a last
// line without a newline is returned too. The buffer starts at
// kLineBufferStart and grows up to `maxLine` bytes; a longer line is an error.
// The reader does not own the descriptor.
class LineReader {
 public:
  enum class Status { Line, End, Failed };

  LineReader(int fd, std::string path, size_t maxLine = kMaxLineBytes);

  // The next line. With Status::Line, `line` views the reader's buffer and is
  // valid until the next call. With Status::Failed, `error()` tells why; no
  // further lines are returned.
  Status next(std::string_view& line);

  const Error& error() const { return err_; }

  // Bytes consumed so far: up to and including the line end of the last line
  // returned (or the end of the last unterminated line).
  int64_t consumed() const { return consumed_; }

 private:
  bool fill();

  int fd_;
  std::string path_;
  size_t maxLine_;
  std::vector<char> buf_;
  size_t start_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last byte read
  size_t scanned_ = 0;  // bytes after start_ already searched for '\n'
  bool eof_ = false;
  bool failed_ = false;
  Error err_;
  int64_t consumed_ = 0;
};

}  // namespace qv
