// Batched recording: lines wait while another thread holds the store's
// lock, up to the bound, and every geo lookup happens exactly once.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "pipeline/access_batcher.h"
#include "telemetry/support.h"

namespace qv {
namespace {

TEST(AccessBatcher, GrowsWhileTheLockIsTakenThenWaitsAtTheBound) {
  auto st = NewState(testing::testConfig());
  AccessBatcher b(*st, 4, 10);
  // A reader holds the store's lock until released.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread reader([&] {
    st->Read([&](const StateView&) {
      entered.set_value();
      released.wait();
      return 0;
    });
  });
  entered.get_future().wait();

  auto add = [&](int i) {
    AccessEvent& e = b.next();
    e = testing::fullEvent();
    e.RealIP = "81.2.69." + std::to_string(140 + i);  // public: looked up
    b.addEvent();
  };
  for (int i = 0; i < 7; ++i) add(i);
  b.addError(Error::make("bad line"));
  add(7);
  // Every try since the fourth line found the lock taken: nothing recorded,
  // but each held line's lookup is done, once.
  EXPECT_EQ(b.pending(), 9u);
  StatusResponse held = st->Snapshot("v", "b", testing::testConfig());
  EXPECT_EQ(held.HTTP.TotalEvents, 0u);
  EXPECT_EQ(held.Logs.at("access").ParseErrors, 0u);
  EXPECT_EQ(held.Geo.Lookups, 8u);

  // The tenth line reaches the bound: it waits for the reader.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
  });
  add(8);
  EXPECT_EQ(b.pending(), 0u);
  releaser.join();
  reader.join();
  StatusResponse s = st->Snapshot("v", "b", testing::testConfig());
  EXPECT_EQ(s.HTTP.TotalEvents, 9u);
  EXPECT_EQ(s.Logs.at("access").ParseErrors, 1u);
  EXPECT_EQ(s.Logs.at("access").LastError, "");  // an event came after the error
  EXPECT_EQ(s.Geo.Lookups, 9u);
  EXPECT_EQ(st->AccessEvents(100, "", "", "").size(), 9u);

  // With the lock free, a full batch is recorded at once; flush records the rest.
  for (int i = 0; i < 5; ++i) add(i);
  EXPECT_EQ(b.pending(), 1u);
  b.addError(Error::make("last"));
  b.flush();
  b.flush();  // nothing held: nothing happens
  s = st->Snapshot("v", "b", testing::testConfig());
  EXPECT_EQ(s.HTTP.TotalEvents, 14u);
  EXPECT_EQ(s.Logs.at("access").LastError, "last");
  EXPECT_EQ(s.Geo.Lookups, 14u);
}

// Long lines: while another thread holds the lock, the held lines' texts
// stay under kMaxBatchBytes; the line that reaches it waits for the lock.
TEST(AccessBatcher, WaitsOnceTheHeldTextsReachTheByteBound) {
  const size_t others = testing::fullEvent().textBytes() - testing::fullEvent().URI.size();
  for (size_t total : {AccessBatcher::kMaxBatchBytes - 1, AccessBatcher::kMaxBatchBytes}) {
    SCOPED_TRACE(total);
    auto st = NewState(testing::testConfig());
    AccessBatcher b(*st, 4, 10);
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::thread reader([&] {
      st->Read([&](const StateView&) {
        entered.set_value();
        released.wait();
        return 0;
      });
    });
    entered.get_future().wait();
    // Two lines whose texts make `total` bytes.
    const size_t first = total / 2;
    for (size_t bytes : {first, total - first}) {
      AccessEvent& e = b.next();
      e = testing::fullEvent();
      e.URI = std::string(bytes - others, 'u');
      ASSERT_EQ(e.textBytes(), bytes);
      if (b.pending() == 1 && total == AccessBatcher::kMaxBatchBytes) {
        std::thread releaser([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          release.set_value();
        });
        b.addEvent();
        releaser.join();
      } else {
        b.addEvent();
      }
    }
    const bool waited = total == AccessBatcher::kMaxBatchBytes;
    EXPECT_EQ(b.pending(), waited ? 0u : 2u);
    if (!waited) release.set_value();
    reader.join();
    EXPECT_EQ(st->Snapshot("v", "b", testing::testConfig()).HTTP.TotalEvents, waited ? 2u : 0u);
    b.flush();
    EXPECT_EQ(st->Snapshot("v", "b", testing::testConfig()).HTTP.TotalEvents, 2u);
  }
}

}  // namespace
}  // namespace qv
