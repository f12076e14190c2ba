#include "pipeline/tailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/line_reader.h"
#include "base/strings.h"
#include "base/worker.h"

namespace qv {

namespace {

constexpr size_t kTailReadBuffer = 64 * 1024;

}  // namespace

Tailer::Tailer(std::string logPath, std::string offsetPath, bool fromBeginning, LineHandler onLine,
               ErrorHandler onError, std::optional<int64_t> startAt)
    : logPath_(std::move(logPath)),
      offsetFile_(offsetPath),
      onLine_(std::move(onLine)),
      onError_(std::move(onError)) {
  if (startAt && *startAt >= 0) {
    offset_ = *startAt;
    offsetFile_.save(offset_);
    return;
  }
  offset_ = loadOffset(offsetPath);
  if (offset_ == 0 && !fromBeginning) {
    struct stat st {};
    if (::stat(logPath_.c_str(), &st) == 0) {
      offset_ = static_cast<int64_t>(st.st_size);
      offsetFile_.save(offset_);
    }
  }
}

void Tailer::reportError(const Error& err) const {
  if (onError_) onError_(err);
}

void Tailer::take(std::string_view piece, bool complete) {
  if (skipping_) {
    if (complete) {
      skipping_ = false;
      offsetFile_.save(offset_);
    }
    return;
  }
  if (complete && pending_.empty()) {
    std::string_view line = piece;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!trimSpace(line).empty()) onLine_(line);
    offsetFile_.save(offset_);
    return;
  }
  if (pending_.size() + piece.size() > kMaxLineBytes) {
    // An incomplete line may not grow without bound: drop it and skip to its end.
    pending_.clear();
    pending_.shrink_to_fit();
    reportError(lineTooLongError(kMaxLineBytes));
    if (complete) {
      offsetFile_.save(offset_);
    } else {
      skipping_ = true;
    }
    return;
  }
  pending_.append(piece);
  if (!complete) return;
  std::string_view line = pending_;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!trimSpace(line).empty()) onLine_(line);
  pending_.clear();
  if (pending_.capacity() > kTailReadBuffer) pending_.shrink_to_fit();
  offsetFile_.save(offset_);
}

void Tailer::poll() {
  readNew();
  if (onPollEnd_) onPollEnd_();
}

void Tailer::readNew() {
  struct stat st {};
  if (::stat(logPath_.c_str(), &st) != 0) {
    if (errno != ENOENT) reportError(fileError("stat", logPath_, errno));
    return;
  }
  const auto size = static_cast<int64_t>(st.st_size);
  if (size < offset_) {
    // Truncated or replaced by a smaller file: start again from its first byte.
    offset_ = 0;
    pending_.clear();
    skipping_ = false;
    offsetFile_.save(0);
  }
  if (size == offset_) return;

  int fd = ::open(logPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reportError(fileError("open", logPath_, errno));
    return;
  }
  if (buf_.empty()) buf_.resize(kTailReadBuffer);
  for (;;) {
    ssize_t n = ::pread(fd, buf_.data(), buf_.size(), static_cast<off_t>(offset_));
    if (n < 0) {
      if (errno == EINTR) continue;
      reportError(fileError("read", logPath_, errno));
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf_.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      size_t len = nl == std::string_view::npos ? chunk.size() : nl + 1;
      offset_ += static_cast<int64_t>(len);
      take(chunk.substr(0, len), nl != std::string_view::npos);
      chunk.remove_prefix(len);
    }
  }
  ::close(fd);
}

void tailJSONL(const std::stop_token& stop, const std::string& logPath, const std::string& offsetPath,
               bool fromBeginning, LineHandler onLine, ErrorHandler onError, std::optional<int64_t> startAt,
               PollEndHandler onPollEnd) {
  Tailer tailer(logPath, offsetPath, fromBeginning, std::move(onLine), std::move(onError), startAt);
  tailer.onPollEnd(std::move(onPollEnd));
  runEvery(std::chrono::seconds(1), stop, [&] { tailer.poll(); });
}

}  // namespace qv
