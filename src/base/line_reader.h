// Streaming line reading over a file with a bounded line length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// What a line reader does with a line longer than its limit.
enum class LongLines {
  Fail,    // the line is an error that ends the reading
  Pieces,  // the line comes as Status::TooLong, its rest in pieces
};

// Takes one piece of the rest of an over-long line.
using LinePieceSink = std::function<void(std::string_view piece)>;
// The rest of an over-long line: hands it, piece by piece, to the sink.
using LineRest = std::function<void(const LinePieceSink& sink)>;

// Reads lines from an open descriptor. Lines end at '\n' (not included); a last
// line without a newline is returned too (lineEnded() tells). The buffer
// starts at kLineBufferStart and grows up to `maxLine` bytes; a longer line
// (line end included) is an error, or with LongLines::Pieces comes in parts,
// memory staying bounded by `maxLine`. The reader does not own the descriptor.
class LineReader {
 public:
  enum class Status { Line, TooLong, End, Failed };

  LineReader(int fd, std::string path, size_t maxLine = kMaxLineBytes, LongLines longLines = LongLines::Fail);

  // The next line. With Status::Line, `line` views the reader's buffer and is
  // valid until the next call. With Status::TooLong (LongLines::Pieces only),
  // `line` views the first `maxLine` bytes of a longer line; its rest is
  // taken with skipRest, or skipped by the next call of next. With
  // Status::Failed, `error()` tells why; no further lines are returned.
  Status next(std::string_view& line);

  // After Status::TooLong: hands the rest of that line to `sink` (when set)
  // in pieces that view the reader's buffer, up to its line end. Status::Line
  // when the line end was reached (or no rest is pending), Status::End when
  // the file ended first, Status::Failed on a read failure.
  Status skipRest(const LinePieceSink& sink);

  // Whether the last line returned with Status::Line ended with a newline;
  // false only for a last line at the end of the file.
  bool lineEnded() const { return lineEnded_; }

  const Error& error() const { return err_; }

  // Bytes consumed so far: up to and including the line end of the last line
  // returned (or the end of the last unterminated line), and of an over-long
  // line the parts returned, taken or skipped.
  int64_t consumed() const { return consumed_; }

 private:
  bool fill();

  int fd_;
  std::string path_;
  size_t maxLine_;
  LongLines longLines_;
  std::vector<char> buf_;
  size_t start_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last byte read
  size_t scanned_ = 0;  // bytes after start_ already searched for '\n'
  bool eof_ = false;
  bool failed_ = false;
  bool lineEnded_ = true;
  bool inLong_ = false;  // the rest of an over-long line is pending
  Error err_;
  int64_t consumed_ = 0;
};

}  // namespace qv
