#include "base/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Worker, IntervalFallsBackWhenNotPositive) {
  struct Case {
    int64_t seconds;
    int64_t fallback;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {5, 10, 5s}, {1, 10, 1s}, {0, 10, 10s}, {-3, 10, 10s}, {-1, 5, 5s},
  };
  for (const auto& c : cases) EXPECT_EQ(intervalOr(c.seconds, c.fallback), c.want) << c.seconds;
  EXPECT_EQ(intervalOr(std::chrono::nanoseconds(0), 2s), 2s);
  EXPECT_EQ(intervalOr(std::chrono::nanoseconds(-5), 2s), 2s);
  EXPECT_EQ(intervalOr(std::chrono::nanoseconds(250ms), 2s), 250ms);
}

TEST(Worker, FirstPassRunsAtOnceAndStopWakesTheWait) {
  std::stop_source src;
  std::atomic<int> passes{0};
  std::atomic<bool> returned{false};
  std::thread t([&] {
    // An interval of an hour: only the immediate pass can run before the stop.
    runEvery(1h, src.get_token(), [&] { passes++; });
    returned = true;
  });
  while (passes.load() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(returned.load());
  src.request_stop();
  t.join();  // hangs (test time-out) if the stop does not wake the wait
  EXPECT_EQ(passes.load(), 1);
  EXPECT_TRUE(returned.load());
}

TEST(Worker, StoppedContextRunsNoPass) {
  std::stop_source src;
  src.request_stop();
  int passes = 0;
  runEvery(1ms, src.get_token(), [&] { passes++; });
  EXPECT_EQ(passes, 0);
}

TEST(Worker, PassesNeverOverlapAndPassInProgressFinishes) {
  std::stop_source src;
  std::atomic<int> active{0}, maxActive{0}, started{0}, finished{0};
  std::thread t([&] {
    runEvery(2ms, src.get_token(), [&] {
      started++;
      int now = ++active;
      int prev = maxActive.load();
      while (now > prev && !maxActive.compare_exchange_weak(prev, now)) {
      }
      // Each pass outlasts several ticks.
      std::this_thread::sleep_for(10ms);
      --active;
      finished++;
    });
  });
  while (started.load() < 4) std::this_thread::sleep_for(1ms);
  src.request_stop();
  t.join();
  EXPECT_EQ(maxActive.load(), 1);
  EXPECT_EQ(started.load(), finished.load());
}

TEST(Worker, MissedTicksAreNotAccumulated) {
  const auto interval = 40ms;
  std::stop_source src;
  Ticker ticker(interval);
  // Miss about five ticks.
  std::this_thread::sleep_for(interval * 5 + 10ms);
  auto start = Clock::now();
  ASSERT_TRUE(ticker.wait(src.get_token()));  // one missed tick, delivered at once
  ASSERT_TRUE(ticker.wait(src.get_token()));  // next grid point
  ASSERT_TRUE(ticker.wait(src.get_token()));  // one full period later
  // An accumulating ticker would have returned all three at once.
  EXPECT_GE(Clock::now() - start, interval * 9 / 10);
}

TEST(Worker, SleepReportsStop) {
  std::stop_source src;
  EXPECT_TRUE(sleepFor(src.get_token(), 1ms));
  std::thread stopper([&] {
    std::this_thread::sleep_for(5ms);
    src.request_stop();
  });
  EXPECT_FALSE(sleepFor(src.get_token(), 1h));
  stopper.join();
  EXPECT_FALSE(sleepFor(src.get_token(), 1ms));
}

}  // namespace
}  // namespace qv
