/*
 * Keeps a paused flag and a count of running polls under one mutex; pausers wait on one condition
 * variable for either to clear.
 */
#include "pipeline/tail_gate.h"

#include <utility>

namespace qv {

void TailGate::pause() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return !paused_; });
  paused_ = true;  // no poll starts from here on
  // With the flag already set, overlapping polls cannot keep the count above zero forever.
  changed_.wait(lock, [this] { return polling_ == 0; });
}

void TailGate::resume(std::vector<TailPosition> reached) {
  {
    std::lock_guard lock(mu_);
    reached_ = std::move(reached);
    ++resumes_;
    paused_ = false;
  }
  changed_.notify_all();
}

bool TailGate::enter() {
  std::lock_guard lock(mu_);
  if (paused_) return false;
  ++polling_;
  return true;
}

void TailGate::leave() {
  bool last;
  {
    std::lock_guard lock(mu_);
    last = --polling_ == 0;
  }
  // Pausers awaiting resume() share changed_, so notify_one could wake the wrong waiter.
  if (last) changed_.notify_all();
}

uint64_t TailGate::resumes() const {
  std::lock_guard lock(mu_);
  return resumes_;
}

std::vector<TailPosition> TailGate::reached() const {
  std::lock_guard lock(mu_);
  return reached_;
}

}  // namespace qv
