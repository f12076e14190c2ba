#include "base/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv {

Error fileError(std::string_view op, std::string_view path, int errnum) {
  std::string msg = std::strerror(errnum);
  // System messages read in lower case like the agent's own.
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  return errorf("{} {}: {}", op, path, msg);
}

Error lineTooLongError(size_t limit) { return errorf("line too long: more than {} bytes", limit); }

LineReader::LineReader(int fd, std::string path, size_t maxLine, LongLines longLines)
    : fd_(fd),
      path_(std::move(path)),
      maxLine_(std::max<size_t>(maxLine, 1)),
      longLines_(longLines),
      buf_(std::min(kLineBufferStart, maxLine_)) {}

// Reads more bytes after end_, compacting or growing the buffer as needed.
// False at end of file or on an error (failed_ set).
bool LineReader::fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= maxLine_) {
      if (longLines_ == LongLines::Pieces) return false;  // next() returns the line as TooLong
      failed_ = true;
      err_ = lineTooLongError(maxLine_);
      return false;
    }
    buf_.resize(std::min(buf_.size() * 2, maxLine_));
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    failed_ = true;
    err_ = fileError("read", path_, errno);
    return false;
  }
}

LineReader::Status LineReader::next(std::string_view& line) {
  if (failed_) return Status::Failed;
  if (inLong_) {
    if (Status st = skipRest(nullptr); st != Status::Line) return st;
  }
  for (;;) {
    const char* base = buf_.data() + start_;
    size_t avail = end_ - start_;
    if (const void* nl = std::memchr(base + scanned_, '\n', avail - scanned_)) {
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - base);
      line = std::string_view(base, len);
      start_ += len + 1;
      scanned_ = 0;
      consumed_ += static_cast<int64_t>(len + 1);
      lineEnded_ = true;
      return Status::Line;
    }
    scanned_ = avail;
    if (eof_ || !fill()) {
      if (failed_) return Status::Failed;
      avail = end_ - start_;
      if (!eof_) {
        // The buffer is full of one line: its first maxLine_ bytes (fill()
        // moved them to the front).
        line = std::string_view(buf_.data(), avail);
        start_ = end_;
        scanned_ = 0;
        consumed_ += static_cast<int64_t>(avail);
        inLong_ = true;
        return Status::TooLong;
      }
      // End of file: a last line without its newline.
      if (avail == 0) return Status::End;
      line = std::string_view(buf_.data() + start_, avail);
      start_ = end_;
      scanned_ = 0;
      consumed_ += static_cast<int64_t>(avail);
      lineEnded_ = false;
      return Status::Line;
    }
    // fill() may have moved the unread bytes to the front; scanned_ is relative to start_.
  }
}

LineReader::Status LineReader::skipRest(const LinePieceSink& sink) {
  if (failed_) return Status::Failed;
  while (inLong_) {
    const char* base = buf_.data() + start_;
    const size_t avail = end_ - start_;
    const void* nl = std::memchr(base, '\n', avail);
    const size_t len = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : avail;
    if (len > 0 && sink) sink(std::string_view(base, len));
    consumed_ += static_cast<int64_t>(len);
    start_ += len;
    if (nl) {
      ++start_;
      ++consumed_;
      inLong_ = false;
      break;
    }
    if (eof_ || !fill()) {
      if (failed_) return Status::Failed;
      inLong_ = false;
      return Status::End;
    }
  }
  return Status::Line;
}

}  // namespace qv
