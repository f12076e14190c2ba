// Recording one thread's access events in batches: each event is prepared
// as it comes, without the store's lock, and a batch is folded in under one
// hold of the lock. While another thread holds the lock, the batch keeps
// growing instead of waiting, up to a bound.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "base/error.h"
#include "ingest/access_event.h"
#include "telemetry/prepared_access.h"
#include "telemetry/state.h"

namespace qv {

// One decoded access line and what the store derives from it before its lock.
struct AccessSlot {
  AccessEvent event;
  PreparedAccess prepared;
};

// The one way access lines reach the store, for the tailer and the replay.
// Lines go in, in order, through next()/addEvent() and addError(); once
// flushed, the store is as RecordAccessFrom and RecordAccessParseError
// called line by line would leave it, except that the events of one batch
// share one recording time. Not for concurrent use.
class AccessBatcher {
 public:
  // Lines held before a batch is recorded.
  static constexpr size_t kBatch = 64;
  // Lines held at most: a full batch that found the lock taken grows,
  // trying the lock again every quarter batch, up to this many lines, then
  // waits for the lock.
  static constexpr size_t kMaxBatch = 512;
  // Text bytes of the lines held at most: once the held lines' texts pass
  // it (long lines), the batch waits for the lock whatever its length.
  static constexpr size_t kMaxBatchBytes = 8 * 1024 * 1024;

  explicit AccessBatcher(State& st, size_t batch = kBatch, size_t maxBatch = kMaxBatch);
  AccessBatcher(const AccessBatcher&) = delete;
  AccessBatcher& operator=(const AccessBatcher&) = delete;

  // The event the next line is decoded into (its storage is reused, its
  // contents are unspecified).
  AccessEvent& next();
  // Adds next(), decoded, as the next line.
  void addEvent();
  // Adds the caller's event as the next line; it must stay alive and
  // unchanged until recorded (until flush(), or pending() is 0).
  void addEvent(const AccessEvent& ev);
  // Adds the caller's event with what State::PrepareAccess made of it, both
  // kept alive and unchanged by the caller until recorded.
  void addPrepared(const AccessEvent& ev, PreparedAccess& prepared);
  // Adds a line that did not parse: counted, and its error kept as the last one.
  void addError(Error err);
  // Records every line held, waiting for the store's lock if need be.
  void flush();
  // Lines added and not recorded yet.
  size_t pending() const { return held_; }

 private:
  // The slot of the next line.
  AccessSlot& slot();
  // Records the lines held when a batch is full and the lock is free, or
  // when the bound is reached.
  void recordIfDue();
  void recordHeld(bool wait);

  State& st_;
  size_t batch_;
  size_t max_;
  size_t retryEvery_;  // lines between two tries of a lock found taken
  size_t held_ = 0;
  size_t heldBytes_ = 0;  // text bytes of the events held
  std::vector<std::unique_ptr<AccessSlot>> slots_;
  std::vector<Error> errors_;
  std::vector<State::AccessBatchLine> lines_;
};

}  // namespace qv
