#include "telemetry/recent_id_index.h"

namespace qv {

RecentIDIndex::Block& RecentIDIndex::blockFor(uint64_t seq) {
  const uint64_t number = seq / kBlock;
  if (!blocks_.empty() && blocks_.back()->number + 1 < number) {
    // A gap: the positions before it are no longer wanted.
    clear();
  }
  if (blocks_.empty() || blocks_.back()->number != number) {
    std::unique_ptr<Block> b;
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
      b->slots.fill(0);
    } else {
      b = std::make_unique<Block>();
    }
    b->number = number;
    blocks_.push_back(std::move(b));
  }
  return *blocks_.back();
}

void RecentIDIndex::dropBefore(uint64_t first) {
  while (!blocks_.empty() && (blocks_.front()->number + 1) * kBlock <= first) {
    // One spare block is enough: the window moves on by a block at a time.
    if (spare_.empty()) spare_.push_back(std::move(blocks_.front()));
    blocks_.pop_front();
  }
}

void RecentIDIndex::clear() {
  while (!blocks_.empty()) {
    if (spare_.empty()) spare_.push_back(std::move(blocks_.front()));
    blocks_.pop_front();
  }
}

}  // namespace qv
