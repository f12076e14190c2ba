// One full pass over a JSON-lines log: lines are read and parsed on a helper
// thread and recorded, in file order, on the calling thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "ingest/line_reader.h"

namespace qv {

// Counts of one pass over one log.
struct PassCounts {
  uint64_t lines = 0;   // non-blank lines read
  uint64_t events = 0;  // lines parsed and recorded
  uint64_t errors = 0;  // rejected lines plus an open or read failure
  // Bytes of the log read when the pass ended: the end of the last line read,
  // or where reading stopped after a failure.
  int64_t endOffset = 0;
};

// What a pass does with each line. `parse` runs on the reading thread;
// `record` and `recordError` run on the calling thread, in file order.
template <typename Event>
struct PassHandlers {
  std::function<Result<Event>(std::string_view line)> parse;
  std::function<void(Event& event)> record;
  std::function<void(const Error& err)> recordError;
};

namespace detail {

// A bounded, ordered hand-over of parsed batches from the reader to the recorder.
template <typename Event>
class BatchQueue {
 public:
  using Batch = std::vector<Result<Event>>;
  static constexpr size_t kMaxBatches = 4;

  void push(Batch b) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return q_.size() < kMaxBatches; });
    q_.push_back(std::move(b));
    notEmpty_.notify_one();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_one();
  }
  // False once the queue is closed and drained.
  bool pop(Batch& out) {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    out = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<Batch> q_;
  bool closed_ = false;
};

}  // namespace detail

// Reads `path` from its first byte to its end as found while reading, trims
// every line, skips blank ones, parses the rest and records events and errors
// in file order. An open failure, a read failure or a line longer than
// kMaxLineBytes is recorded as one error and ends the pass.
template <typename Event>
PassCounts replayLines(const std::string& path, const PassHandlers<Event>& h) {
  PassCounts counts;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error err = fileError("open", path, errno);
    h.recordError(err);
    counts.errors++;
    return counts;
  }

  constexpr size_t kBatchLines = 256;
  detail::BatchQueue<Event> queue;
  Error readErr;
  int64_t endOffset = 0;

  std::thread reader([&] {
    LineReader lr(fd, path);
    typename detail::BatchQueue<Event>::Batch batch;
    batch.reserve(kBatchLines);
    std::string_view line;
    try {
      for (;;) {
        auto st = lr.next(line);
        if (st == LineReader::Status::End) break;
        if (st == LineReader::Status::Failed) {
          readErr = lr.error();
          break;
        }
        auto trimmed = trimSpace(line);
        if (trimmed.empty()) continue;
        batch.push_back(h.parse(trimmed));
        if (batch.size() == kBatchLines) {
          queue.push(std::move(batch));
          batch = {};
          batch.reserve(kBatchLines);
        }
      }
    } catch (const std::exception& e) {
      readErr = errorf("read {}: {}", path, e.what());
    }
    if (!batch.empty()) queue.push(std::move(batch));
    endOffset = lr.consumed();
    queue.close();
  });

  typename detail::BatchQueue<Event>::Batch batch;
  Error recordErr;
  try {
    while (queue.pop(batch)) {
      for (auto& item : batch) {
        counts.lines++;
        if (item.error) {
          h.recordError(item.error);
          counts.errors++;
        } else {
          h.record(item.value);
          counts.events++;
        }
      }
    }
  } catch (const std::exception& e) {
    // Keep the reader from blocking on a full queue, then report the failure.
    recordErr = errorf("record {}: {}", path, e.what());
    while (queue.pop(batch)) {
    }
  }
  reader.join();
  if (recordErr) {
    h.recordError(recordErr);
    counts.errors++;
  }
  ::close(fd);
  if (readErr) {
    h.recordError(readErr);
    counts.errors++;
  }
  counts.endOffset = endOffset;
  return counts;
}

}  // namespace qv
