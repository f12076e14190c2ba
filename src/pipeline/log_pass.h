// One full pass over a JSON-lines log: two workers take batches of lines in
// turn, decode them in parallel and record them one batch at a time, in
// file order.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/line_reader.h"
#include "base/strings.h"
#include "ingest/padded_line.h"
#include "pipeline/file_identity.h"

namespace qv {

// Counts of one pass over one log.
struct PassCounts {
  uint64_t lines = 0;   // non-blank lines read
  uint64_t events = 0;  // lines parsed and recorded
  uint64_t errors = 0;  // rejected lines plus an open or read failure
  // Bytes of the log read when the pass ended: the end of the last line read,
  // or where reading stopped after a failure.
  int64_t endOffset = 0;
  // The file read (unknown when it could not be opened).
  FileId file;
};

// What a pass does with each line. `parse` decodes a line (padded: it lies
// in the batch's text, which runs on past every line) into a slot; it runs
// on two threads at once (each with its own slots), so it must be safe to
// call concurrently. `record` and `recordError` run one at a time, in
// file order. Slots are reused from line to line (a slot's old contents are
// whatever the last record left there), so decoding can keep their storage.
//
// When `recordBatch` is set it takes the place of `record`, and of
// `recordError` for rejected lines: it is given a whole batch's decoded
// lines at once, in file order (errors[i] set for a rejected line, whose
// slot holds nothing of it). A batch whose recordBatch throws is not
// counted. `recordError` still records the pass's own failures.
template <typename Slot>
struct PassHandlers {
  std::function<Error(PaddedLine line, Slot& slot)> parse;
  std::function<void(Slot& slot)> record;
  std::function<void(const Error& err)> recordError;
  std::function<void(std::span<Slot> slots, std::span<const Error> errors)> recordBatch;
};

namespace detail {

// A run of consecutive lines: their text (followed by kLinePadding spaces),
// then their decoded slots.
template <typename Slot>
struct Batch {
  // A batch holds at most this many lines, and stops taking more once its
  // text passes kBytes (one longer line still fits).
  static constexpr size_t kLines = 512;
  static constexpr size_t kBytes = 1024 * 1024;
  std::string text;
  std::vector<size_t> ends = std::vector<size_t>(kLines);  // end of line i in text
  std::vector<Slot> slots = std::vector<Slot>(kLines);
  std::vector<Error> errors = std::vector<Error>(kLines);
  size_t size = 0;
  uint64_t seq = 0;  // position in the file's run of batches

  PaddedLine line(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return PaddedLine{std::string_view(text).substr(begin, ends[i] - begin)};
  }
};

// The state two workers share. Reading and the turn of recording have a
// lock each, so a worker that finishes recording passes the turn on without
// waiting for the other worker's read of its next batch.
struct PassShared {
  // The reader and how reading ended.
  std::mutex readMu;
  uint64_t nextSeq = 0;  // sequence number of the next batch read
  bool done = false;     // nothing more is read
  Error readErr;         // read failure or over-long line
  int64_t endOffset = 0;
  // Set once a decode or record failed: nothing more is read.
  std::atomic<bool> stop{false};

  // The turn of recording and how recording ended.
  std::mutex turnMu;
  std::condition_variable turnChanged;
  uint64_t recordSeq = 0;  // sequence number of the batch whose turn it is
  bool halted = false;     // a decode or record failed: nothing more is recorded
  Error decodeErr;         // a failed decode (it replaces a read error)
  Error recordErr;         // a failed record
};

}  // namespace detail

// Reads `path` from its first byte to its end as found while reading, trims
// every line, skips blank ones, parses the rest and records events and errors
// in file order. Only a regular file is read (a FIFO or a device is never
// waited on). An open failure, a read failure or a line longer than
// kMaxLineBytes is recorded as one error and ends the pass.
//
// Two workers (the calling thread and one helper) share the work: each in
// turn takes the next batch of lines from the reader, decodes it, waits for
// its batch's turn and records it. Decoding of one batch overlaps recording
// of the other, and a batch is decoded and recorded on the same core.
template <typename Slot>
PassCounts replayLines(const std::string& path, const PassHandlers<Slot>& h) {
  PassCounts counts;
  struct stat st {};
  auto opened = openRegular(path, st);
  if (!opened.ok()) {
    h.recordError(opened.error);
    counts.errors++;
    return counts;
  }
  const int fd = opened.value;
  counts.file = fileIdOf(st);

  LineReader lr(fd, path);
  detail::PassShared sh;

  // Fills `b` with the next lines; false when there are none left.
  auto readBatch = [&](detail::Batch<Slot>& b) {
    std::lock_guard lock(sh.readMu);
    b.size = 0;
    b.text.clear();
    if (sh.done || sh.stop.load(std::memory_order_relaxed)) return false;
    try {
      std::string_view line;
      while (b.size < detail::Batch<Slot>::kLines && b.text.size() < detail::Batch<Slot>::kBytes) {
        auto st = lr.next(line);
        if (st != LineReader::Status::Line) {
          if (st == LineReader::Status::Failed) sh.readErr = lr.error();
          sh.done = true;
          break;
        }
        auto trimmed = trimSpace(line);
        if (trimmed.empty()) continue;
        b.text.append(trimmed);
        b.ends[b.size++] = b.text.size();
      }
    } catch (const std::exception& e) {
      // Lines already taken are still decoded and recorded.
      sh.readErr = errorf("read {}: {}", path, e.what());
      sh.done = true;
    }
    sh.endOffset = lr.consumed();
    if (b.size == 0) return false;
    b.text.append(kLinePadding, ' ');
    b.seq = sh.nextSeq++;
    return true;
  };

  // Decodes and records one batch whose sequence number is taken: whatever
  // happens, it ends by passing the turn on.
  auto handleBatch = [&](detail::Batch<Slot>& b) {
    size_t decoded = 0;
    Error failure;
    try {
      for (; decoded < b.size; ++decoded) b.errors[decoded] = h.parse(b.line(decoded), b.slots[decoded]);
    } catch (const std::exception& e) {
      failure = errorf("read {}: {}", path, e.what());
    }
    std::unique_lock lock(sh.turnMu);
    sh.turnChanged.wait(lock, [&] { return sh.recordSeq == b.seq; });
    // After a failure, batches that were already read are dropped.
    const bool recordThis = !sh.halted;
    lock.unlock();
    Error recordFailure;
    if (recordThis) {
      try {
        if (h.recordBatch) {
          h.recordBatch(std::span<Slot>(b.slots.data(), decoded), std::span<const Error>(b.errors.data(), decoded));
          for (size_t i = 0; i < decoded; ++i) ++(b.errors[i].ok() ? counts.events : counts.errors);
          counts.lines += decoded;
        } else {
          for (size_t i = 0; i < decoded; ++i) {
            counts.lines++;
            if (!b.errors[i].ok()) {
              h.recordError(b.errors[i]);
              counts.errors++;
            } else {
              h.record(b.slots[i]);
              counts.events++;
            }
          }
        }
      } catch (const std::exception& e) {
        recordFailure = errorf("record {}: {}", path, e.what());
      }
    }
    lock.lock();
    if (recordThis && !failure.ok()) sh.decodeErr = failure;
    if (recordThis && !recordFailure.ok()) sh.recordErr = recordFailure;
    if (!failure.ok() || !recordFailure.ok()) {
      sh.halted = true;
      sh.stop.store(true, std::memory_order_relaxed);
    }
    sh.recordSeq++;
    sh.turnChanged.notify_all();
  };

  auto worker = [&] {
    detail::Batch<Slot> b;
    while (readBatch(b)) handleBatch(b);
  };

  std::thread helper(worker);
  worker();
  helper.join();
  ::close(fd);
  if (!sh.recordErr.ok()) {
    h.recordError(sh.recordErr);
    counts.errors++;
  }
  if (Error& err = sh.decodeErr.ok() ? sh.readErr : sh.decodeErr; !err.ok()) {
    h.recordError(err);
    counts.errors++;
  }
  counts.endOffset = sh.endOffset;
  return counts;
}

}  // namespace qv
