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
#include <optional>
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
  uint64_t cut = 0;     // over-long lines recorded as events from their cut text
  // Bytes of the log read when the pass ended: the end of the last complete
  // line, or where reading stopped after a failure. A last line without its
  // newline is left unread (a writer may still be writing it).
  int64_t endOffset = 0;
  // The file read (unknown when it could not be opened).
  FileID file;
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
//
// A line longer than the reader's limit is one rejected line
// (lineTooLongError) unless `cutLong` is set: then `text` holds, from `from`
// on, the line's first bytes; cutLong may take the line's rest through
// `rest` (once) and leaves from `from` on the text decoded in the line's
// place, setting `omitted` to what it left out, or returns why the line is
// rejected. It runs on the reading thread. `setOmitted`, when set, gives a
// cut line's slot that count after a successful parse.
template <typename Slot>
struct PassHandlers {
  std::function<Error(PaddedLine line, Slot& slot)> parse;
  std::function<void(Slot& slot)> record;
  std::function<void(const Error& err)> recordError;
  std::function<void(std::span<Slot> slots, std::span<const Error> errors)> recordBatch;
  std::function<Error(std::string& text, size_t from, const LineRest& rest, uint64_t& omitted)> cutLong;
  std::function<void(Slot& slot, uint64_t omitted)> setOmitted;
};

namespace detail {

// How a line of a batch was read.
enum class LineKind : uint8_t {
  Whole,     // as it is in the file
  Cut,       // over-long, replaced by cutLong's text; omitted[i] set
  Rejected,  // over-long and rejected when read: errors[i] set, no text
};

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
  std::vector<LineKind> kinds = std::vector<LineKind>(kLines);
  std::vector<uint64_t> omitted = std::vector<uint64_t>(kLines);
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
  Error readErr;         // read failure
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
// waited on). A line longer than `maxLine` (line end included) is rejected
// or cut (see PassHandlers) and the pass goes on after it. An open failure or
// a read failure is recorded as one error and ends the pass. A last line
// without its newline is left unread, uncounted.
//
// Two workers (the calling thread and one helper) share the work: each in
// turn takes the next batch of lines from the reader, decodes it, waits for
// its batch's turn and records it. Decoding of one batch overlaps recording
// of the other, and a batch is decoded and recorded on the same core.
template <typename Slot>
PassCounts replayLines(const std::string& path, const PassHandlers<Slot>& h, size_t maxLine = kMaxLineBytes) {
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

  LineReader lr(fd, path, maxLine, LongLines::Pieces);
  detail::PassShared sh;
  // Where an unterminated last line begins, when one was met.
  std::optional<int64_t> leftAt;

  // Ends the next line of `b` where its text ends now, read as `kind`.
  auto addLine = [](detail::Batch<Slot>& b, detail::LineKind kind) {
    b.kinds[b.size] = kind;
    b.ends[b.size++] = b.text.size();
  };

  // Takes an over-long line whose first bytes are `first`, beginning at
  // `lineStart`: false when reading ends at it (a read failure, or the file
  // ends before the line does).
  auto takeLong = [&](detail::Batch<Slot>& b, std::string_view first, int64_t lineStart) {
    const size_t from = b.text.size();
    bool restTaken = false;
    LineReader::Status restEnd = LineReader::Status::Line;
    const LineRest rest = [&](const LinePieceSink& sink) {
      if (restTaken) return;
      restTaken = true;
      restEnd = lr.skipRest(sink);
    };
    Error err = lineTooLongError(maxLine);
    uint64_t omitted = 0;
    if (h.cutLong) {
      b.text.append(first);
      err = h.cutLong(b.text, from, rest, omitted);
    }
    rest(nullptr);
    if (restEnd != LineReader::Status::Line) {
      b.text.resize(from);
      if (restEnd == LineReader::Status::Failed) {
        sh.readErr = lr.error();
      } else {
        leftAt = lineStart;
      }
      sh.done = true;
      return false;
    }
    if (!err.ok()) {
      b.text.resize(from);
      b.errors[b.size] = std::move(err);
      addLine(b, detail::LineKind::Rejected);
    } else {
      b.omitted[b.size] = omitted;
      addLine(b, detail::LineKind::Cut);
    }
    return true;
  };

  // Fills `b` with the next lines; false when there are none left.
  auto readBatch = [&](detail::Batch<Slot>& b) {
    std::lock_guard lock(sh.readMu);
    b.size = 0;
    b.text.clear();
    if (sh.done || sh.stop.load(std::memory_order_relaxed)) return false;
    try {
      std::string_view line;
      while (b.size < detail::Batch<Slot>::kLines && b.text.size() < detail::Batch<Slot>::kBytes) {
        const int64_t lineStart = lr.consumed();
        auto st = lr.next(line);
        if (st == LineReader::Status::TooLong) {
          if (!takeLong(b, line, lineStart)) break;
          continue;
        }
        if (st != LineReader::Status::Line) {
          if (st == LineReader::Status::Failed) sh.readErr = lr.error();
          sh.done = true;
          break;
        }
        if (!lr.lineEnded()) {
          // Left for whoever follows the log once it is complete.
          leftAt = lineStart;
          sh.done = true;
          break;
        }
        auto trimmed = trimSpace(line);
        if (trimmed.empty()) continue;
        b.text.append(trimmed);
        addLine(b, detail::LineKind::Whole);
      }
    } catch (const std::exception& e) {
      // Lines already taken are still decoded and recorded.
      sh.readErr = errorf("read {}: {}", path, e.what());
      sh.done = true;
    }
    sh.endOffset = leftAt ? *leftAt : lr.consumed();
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
      for (; decoded < b.size; ++decoded) {
        const detail::LineKind kind = b.kinds[decoded];
        if (kind == detail::LineKind::Rejected) continue;  // its error is set
        b.errors[decoded] = h.parse(b.line(decoded), b.slots[decoded]);
        if (kind == detail::LineKind::Cut && b.errors[decoded].ok() && h.setOmitted) {
          h.setOmitted(b.slots[decoded], b.omitted[decoded]);
        }
      }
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
          for (size_t i = 0; i < decoded; ++i) {
            ++(b.errors[i].ok() ? counts.events : counts.errors);
            if (b.kinds[i] == detail::LineKind::Cut && b.errors[i].ok()) counts.cut++;
          }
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
              if (b.kinds[i] == detail::LineKind::Cut) counts.cut++;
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
