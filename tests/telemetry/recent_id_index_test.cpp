#include "telemetry/recent_id_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qv {
namespace {

constexpr uint64_t kB = RecentIDIndex::kBlock;

// A window of positions whose hash codes the test chooses; find's check
// compares the hash code kept for the position, as the caller's id check does.
struct Window {
  RecentIDIndex index;
  std::vector<uint64_t> hashAt;  // by position

  void add(uint64_t hash) {
    index.add(hashAt.size(), hash, [&](uint64_t earlier) { return hashAt[earlier] == hash; });
    hashAt.push_back(hash);
  }
  uint64_t find(uint64_t hash, uint64_t first = 0) const {
    return index.find(hash, first, [&](uint64_t seq) { return hashAt[seq] == hash; });
  }
};

uint64_t hashOf(uint64_t i) { return (i + 1) * 0x9E3779B97F4A7C15ull; }

TEST(RecentIDIndex, FindsEveryPositionAcrossBlockEdges) {
  Window w;
  for (uint64_t i = 0; i < 2 * kB + 1; ++i) w.add(hashOf(i));
  for (uint64_t i : {uint64_t{0}, kB - 1, kB, kB + 1, 2 * kB - 1, 2 * kB}) EXPECT_EQ(w.find(hashOf(i)), i) << i;
  EXPECT_EQ(w.find(hashOf(2 * kB + 1)), UINT64_MAX);
}

TEST(RecentIDIndex, NewestPositionOfARepeatedID) {
  Window w;
  const uint64_t h = hashOf(7);
  // Twice in one block, then once in the next: the newest wins each time.
  w.add(h);
  w.add(hashOf(1));
  w.add(h);
  EXPECT_EQ(w.find(h), 2u);
  while (w.hashAt.size() < kB + 5) w.add(hashOf(1000 + w.hashAt.size()));
  w.add(h);
  EXPECT_EQ(w.find(h), kB + 5);
}

TEST(RecentIDIndex, SharedSlotAndTagStillChecksTheID) {
  Window w;
  // Same slot and tag, different ids: only the caller's check tells them apart.
  const uint64_t a = 0x1234'0000'0000'0042ull, b = 0x1234'0000'0001'0042ull;
  w.add(a);
  w.add(b);
  EXPECT_EQ(w.find(a), 0u);
  EXPECT_EQ(w.find(b), 1u);
}

TEST(RecentIDIndex, PositionsBeforeTheWindowAreNotFound) {
  Window w;
  for (uint64_t i = 0; i < 3 * kB; ++i) w.add(hashOf(i));
  // Below `first` inside a kept block, and in blocks dropped whole.
  const uint64_t first = kB + 10;
  w.index.dropBefore(first);
  EXPECT_EQ(w.find(hashOf(kB + 9), first), UINT64_MAX);
  EXPECT_EQ(w.find(hashOf(kB + 10), first), kB + 10);
  EXPECT_EQ(w.find(hashOf(3), 0), UINT64_MAX);
  EXPECT_EQ(w.find(hashOf(3 * kB - 1), first), 3 * kB - 1);
}

TEST(RecentIDIndex, SkippingAheadAndClearingForgetTheOldBlocks) {
  Window w;
  for (uint64_t i = 0; i < 10; ++i) w.add(hashOf(i));
  // Positions 10 to 3*kB-1 are never added: the old ones go with the gap.
  w.hashAt.resize(3 * kB, 0);
  w.add(hashOf(99));
  EXPECT_EQ(w.find(hashOf(99)), 3 * kB);
  EXPECT_EQ(w.find(hashOf(5)), UINT64_MAX);
  w.index.clear();
  EXPECT_EQ(w.find(hashOf(99)), UINT64_MAX);
  // A block taken again from the spares starts empty.
  w.add(hashOf(100));
  EXPECT_EQ(w.find(hashOf(100)), 3 * kB + 1);
  EXPECT_EQ(w.find(hashOf(99)), UINT64_MAX);
}

TEST(RecentIDIndex, BlocksOfOneRepeatedIDOrOfOneProbeRun) {
  // One id on every line keeps one slot per block; distinct ids sharing a
  // slot and tag fill one probe run, which ends: a block is half full at most.
  const uint64_t sameSlot = 0x00AB'0000'0000'0007ull;
  for (bool distinct : {false, true}) {
    Window w;
    for (uint64_t i = 0; i < 2 * kB + 3; ++i) w.add(distinct ? sameSlot + (i << 20) : 42);
    EXPECT_EQ(w.find(distinct ? sameSlot + ((2 * kB + 2) << 20) : 42), 2 * kB + 2) << distinct;
    EXPECT_EQ(w.find(distinct ? sameSlot + (5ull << 20) : 43), distinct ? 5u : UINT64_MAX) << distinct;
  }
}

}  // namespace
}  // namespace qv
