/*
 * Collects access lines and hands them to State in batches, preparing events before the store's
 * lock is needed. Lines, errors and slots share one index, held_, which stays below max_ between
 * calls because reaching the bound forces a recording. A failed try for the lock leaves everything
 * held, and a successful recording resets the index while slots stay for reuse.
 */
#include "pipeline/access_batcher.h"

#include <algorithm>

namespace qv {

AccessBatcher::AccessBatcher(State& st, size_t batch, size_t maxBatch)
    : st_(st),
      batch_(std::max<size_t>(batch, 1)),
      max_(std::max(maxBatch, batch_)),
      retryEvery_(std::max<size_t>(batch_ / 4, 1)) {
  // Fixed sizes: the lines point into these.
  errors_.resize(max_);
  lines_.resize(max_);
  slots_.reserve(max_);
}

AccessSlot& AccessBatcher::slot() {
  // Slots are made as lines first reach a position (an error line makes none).
  while (slots_.size() <= held_) slots_.push_back(std::make_unique<AccessSlot>());
  return *slots_[held_];
}

AccessEvent& AccessBatcher::next() { return slot().event; }

void AccessBatcher::addEvent() {
  addEvent(slot().event);
}

void AccessBatcher::addEvent(const AccessEvent& ev) {
  PreparedAccess& p = slot().prepared;
  st_.PrepareAccess(ev, p);
  addPrepared(ev, p);
}

void AccessBatcher::addPrepared(const AccessEvent& ev, PreparedAccess& prepared) {
  lines_[held_] = State::AccessBatchLine{&ev, &prepared, nullptr};
  ++held_;
  heldBytes_ += ev.textBytes();
  recordIfDue();
}

void AccessBatcher::addError(Error err) {
  errors_[held_] = std::move(err);
  lines_[held_] = State::AccessBatchLine{nullptr, nullptr, &errors_[held_]};
  ++held_;
  recordIfDue();
}

void AccessBatcher::flush() {
  if (held_ > 0) recordHeld(true);
}

void AccessBatcher::recordIfDue() {
  if (held_ >= max_ || heldBytes_ >= kMaxBatchBytes) {
    // With the defaults, 64 lines cause a first try, then 80, 96 and so on up to 496; at 512 the
    // call waits.
    recordHeld(true);
  } else if (held_ >= batch_ && (held_ - batch_) % retryEvery_ == 0) {
    recordHeld(false);
  }
}

void AccessBatcher::recordHeld(bool wait) {
  const std::span<const State::AccessBatchLine> lines(lines_.data(), held_);
  if (wait) {
    st_.RecordAccessBatch(lines);
  } else if (!st_.TryRecordAccessBatch(lines)) {
    return;
  }
  for (size_t i = 0; i < held_; ++i) {
    if (!lines_[i].event) errors_[i] = Error{};
  }
  held_ = 0;
  heldBytes_ = 0;
}

}  // namespace qv
