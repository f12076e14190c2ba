// One full pass over a JSON-lines log: lines are read and parsed on a helper
// thread and recorded, in file order, on the calling thread, through a small
// fixed set of reused batches.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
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

// What a pass does with each line. `parse` decodes a line into a slot on the
// reading thread; `record` and `recordError` run on the calling thread, in
// file order. Slots are reused from line to line (a slot's old contents are
// whatever the last record left there), so decoding can keep their storage.
template <typename Slot>
struct PassHandlers {
  std::function<Error(std::string_view line, Slot& slot)> parse;
  std::function<void(Slot& slot)> record;
  std::function<void(const Error& err)> recordError;
};

namespace detail {

// A run of decoded lines handed from the reader to the recorder.
template <typename Slot>
struct Batch {
  static constexpr size_t kLines = 1024;
  std::vector<Slot> slots = std::vector<Slot>(kLines);
  std::vector<Error> errors = std::vector<Error>(kLines);
  size_t size = 0;
};

// A bounded, ordered hand-over of batches from the reader to the recorder,
// with the recorder's used batches going back to the reader for reuse. At
// most kMaxBatches batches exist, so memory stays bounded.
template <typename Slot>
class BatchQueue {
 public:
  using Ptr = std::unique_ptr<Batch<Slot>>;
  static constexpr size_t kMaxBatches = 4;

  // A batch to fill: a returned one, a new one while fewer than kMaxBatches
  // exist, else the first one the recorder gives back.
  Ptr take() {
    std::unique_lock lock(mu_);
    if (free_.empty() && made_ < kMaxBatches) {
      ++made_;
      lock.unlock();
      return std::make_unique<Batch<Slot>>();
    }
    returned_.wait(lock, [&] { return !free_.empty(); });
    Ptr b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  // Hands a filled batch to the recorder.
  void push(Ptr b) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(b));
    filled_.notify_one();
  }
  // No more batches will be pushed.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    filled_.notify_one();
  }
  // The next filled batch; null once the queue is closed and drained.
  Ptr pop() {
    std::unique_lock lock(mu_);
    filled_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return nullptr;
    Ptr b = std::move(q_.front());
    q_.pop_front();
    return b;
  }
  // Gives a recorded batch back for reuse.
  void giveBack(Ptr b) {
    std::lock_guard lock(mu_);
    b->size = 0;
    free_.push_back(std::move(b));
    returned_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable filled_, returned_;
  std::deque<Ptr> q_;
  std::vector<Ptr> free_;
  size_t made_ = 0;
  bool closed_ = false;
};

}  // namespace detail

// Reads `path` from its first byte to its end as found while reading, trims
// every line, skips blank ones, parses the rest and records events and errors
// in file order. An open failure, a read failure or a line longer than
// kMaxLineBytes is recorded as one error and ends the pass.
template <typename Slot>
PassCounts replayLines(const std::string& path, const PassHandlers<Slot>& h) {
  PassCounts counts;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error err = fileError("open", path, errno);
    h.recordError(err);
    counts.errors++;
    return counts;
  }

  detail::BatchQueue<Slot> queue;
  Error readErr;
  int64_t endOffset = 0;

  std::thread reader([&] {
    LineReader lr(fd, path);
    typename detail::BatchQueue<Slot>::Ptr batch;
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
        if (!batch) batch = queue.take();
        const size_t i = batch->size++;
        batch->errors[i] = h.parse(trimmed, batch->slots[i]);
        if (batch->size == detail::Batch<Slot>::kLines) queue.push(std::move(batch));
      }
    } catch (const std::exception& e) {
      readErr = errorf("read {}: {}", path, e.what());
    }
    if (batch && batch->size > 0) queue.push(std::move(batch));
    endOffset = lr.consumed();
    queue.close();
  });

  Error recordErr;
  try {
    while (auto batch = queue.pop()) {
      for (size_t i = 0; i < batch->size; ++i) {
        counts.lines++;
        if (batch->errors[i]) {
          h.recordError(batch->errors[i]);
          counts.errors++;
        } else {
          h.record(batch->slots[i]);
          counts.events++;
        }
      }
      queue.giveBack(std::move(batch));
    }
  } catch (const std::exception& e) {
    // Keep the reader from waiting for a batch, then report the failure.
    recordErr = errorf("record {}: {}", path, e.what());
    while (auto batch = queue.pop()) queue.giveBack(std::move(batch));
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
