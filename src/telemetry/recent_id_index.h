// An index of the id hashes of a sliding window of positions (consecutive
// sequence numbers, the newest at the end), for finding the newest position
// of an id. Positions are kept in blocks of kBlock, each with a small hash
// table of its own: adding one touches a table that stays in the processor's
// caches, blocks leave whole once the window has passed them, and a lookup
// tries the newest blocks first, where the id of a recent request usually
// is. Memory is one table per kBlock positions of the window. Takes no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace qv {

class RecentIDIndex {
 public:
  static constexpr uint64_t kBlock = 4096;

  // Adds position `seq` holding an id of hash code `hash`. Positions are
  // added in order; one past the last added may skip ahead (the skipped ones
  // are never found). An earlier position of the block with the same hash
  // tag for which `replaces(earlier)` holds (the same id, or one no longer
  // wanted) gives its slot to `seq`: a log repeating one id fills no block.
  template <typename Check>
  void add(uint64_t seq, uint64_t hash, Check replaces);
  // Forgets the blocks wholly before position `first`.
  void dropBefore(uint64_t first);
  // The newest position at or after `first` that holds hash code `hash` and
  // for which `isIt(seq)` holds (the caller's check of the id itself), or
  // UINT64_MAX.
  template <typename Check>
  uint64_t find(uint64_t hash, uint64_t first, Check isIt) const;
  // Forgets every position.
  void clear();

 private:
  // Slots per block: twice its positions, so that a table is at most half full.
  static constexpr size_t kSlots = 2 * kBlock;
  struct Block {
    uint64_t number = 0;  // positions number*kBlock to (number+1)*kBlock-1
    // 0: empty; else the position's offset in the block plus one (low 16
    // bits) and 16 bits of its hash code as a tag (high 16 bits).
    std::array<uint32_t, kSlots> slots{};
  };
  // The block for position `seq`, made when it is the first of its block.
  Block& blockFor(uint64_t seq);
  static size_t slotOf(uint64_t hash) { return static_cast<size_t>(hash) & (kSlots - 1); }
  static uint32_t tagOf(uint64_t hash) { return static_cast<uint32_t>(hash >> 48); }

  std::deque<std::unique_ptr<Block>> blocks_;  // by number, oldest first, consecutive
  std::vector<std::unique_ptr<Block>> spare_;  // blocks that left, for reuse
};

template <typename Check>
void RecentIDIndex::add(uint64_t seq, uint64_t hash, Check replaces) {
  Block& block = blockFor(seq);
  const uint64_t base = block.number * kBlock;
  const uint32_t tag = tagOf(hash);
  size_t i = slotOf(hash);
  for (; block.slots[i] != 0; i = (i + 1) & (kSlots - 1)) {
    const uint32_t s = block.slots[i];
    if ((s >> 16) == tag && replaces(base + (s & 0xFFFF) - 1)) break;
  }
  block.slots[i] = (tag << 16) | static_cast<uint32_t>(seq - base + 1);
}

template <typename Check>
uint64_t RecentIDIndex::find(uint64_t hash, uint64_t first, Check isIt) const {
  const uint32_t tag = tagOf(hash);
  for (auto b = blocks_.rbegin(); b != blocks_.rend(); ++b) {
    const Block& block = **b;
    const uint64_t base = block.number * kBlock;
    if (base + kBlock <= first) break;
    // The newest match in this block is the newest of all: probe to the end of the run.
    uint64_t found = UINT64_MAX;
    for (size_t i = slotOf(hash);; i = (i + 1) & (kSlots - 1)) {
      const uint32_t s = block.slots[i];
      if (s == 0) break;
      if ((s >> 16) != tag) continue;
      const uint64_t seq = base + (s & 0xFFFF) - 1;
      if (seq >= first && (found == UINT64_MAX || seq > found) && isIt(seq)) found = seq;
    }
    if (found != UINT64_MAX) return found;
  }
  return UINT64_MAX;
}

}  // namespace qv
