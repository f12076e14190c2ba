/*
 * Tests FreshPage, which lets callers that overlap share one rendered page. Without a maximum age,
 * a caller must not get a page whose render began before its call; with one, a recent enough page
 * or running render will do. Most tests hold a render open, start more callers on threads, wait
 * until these are queued and then let go, so the overlap does not depend on timing.
 */
#include "api/fresh_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Waits until `pages` has `n` callers waiting for someone else's render.
bool waitForWaiting(const FreshPage& pages, size_t n) {
  // Polls for at most 500 times 10 ms, about 5 seconds, so a caller that never queues ends in
  // false and not in an endless wait.
  for (int i = 0; i < 500; ++i) {
    if (pages.waiting() >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(FreshPage, CallersDuringARenderShareTheNextOne) {
  FreshPage pages;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> renders{0};
  auto render = [&](std::string& out) {
    int n = ++renders;
    // Just the first render blocks; the one that serves the waiters has to run through.
    if (n == 1) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return open; });
    }
    out = "page " + std::to_string(n);
  };

  FreshPage::Page first;
  std::thread a([&] { first = pages.get(render); });
  while (renders.load() == 0) std::this_thread::sleep_for(1ms);
  // Three callers arrive while render 1 runs: it may have read older data, so
  // none of them may get it; one render started after them serves them all.
  std::vector<FreshPage::Page> later(3);
  std::vector<std::thread> waiters;
  for (auto& p : later) waiters.emplace_back([&] { p = pages.get(render); });
  // All three must be queued before the first render may end. One that arrived during the second
  // render would need a third, and the counts below would be off.
  ASSERT_TRUE(waitForWaiting(pages, 3));
  {
    // Changing open under the mutex keeps the wake-up from falling between the renderer's check of
    // it and its sleep.
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  a.join();
  for (auto& t : waiters) t.join();

  EXPECT_EQ(*first, "page 1");
  for (const auto& p : later) {
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, "page 2");
  }
  // Four callers, two renders: one for the first caller and one for the three behind it.
  EXPECT_EQ(renders.load(), 2);
  EXPECT_EQ(pages.renders(), 2u);
}

TEST(FreshPage, EveryLaterCallRendersAgain) {
  FreshPage pages;
  int n = 0;
  auto render = [&](std::string& out) { out = "v" + std::to_string(++n); };
  // These calls do not overlap, so none can share. A page also keeps its text while held: p1 still
  // reads "v1" after two more renders.
  auto p1 = pages.get(render);
  auto p2 = pages.get(render);
  auto p3 = pages.get(render);
  EXPECT_EQ(*p1, "v1");
  EXPECT_EQ(*p2, "v2");
  EXPECT_EQ(*p3, "v3");
}

TEST(FreshPage, AFailedRenderReachesItsCallerAndTheWaitersRenderAgain) {
  FreshPage pages;
  std::atomic<bool> started{false}, release{false};
  std::thread failing([&] {
    EXPECT_THROW(pages.get([&](std::string&) {
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);
      throw std::runtime_error("render failed");
    }),
                 std::runtime_error);
  });
  while (!started) std::this_thread::sleep_for(1ms);
  FreshPage::Page got;
  std::thread waiter([&] { got = pages.get([](std::string& out) { out = "second"; }); });
  // The render may fail only once a waiter is queued; that waiter must then get a page from its
  // own render, not the exception or an empty pointer.
  ASSERT_TRUE(waitForWaiting(pages, 1));
  release = true;
  failing.join();
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "second");
}

TEST(FreshPage, StorageOfAReleasedPageIsReusedButNeverAPageInUse) {
  FreshPage pages;
  size_t seenCapacity = 0;
  bool seenEmpty = false;
  // Makes a renderer that notes what the string it is given looks like and then fills it with 1
  // MiB. c is captured by value because the parameter is gone by the time the renderer runs.
  auto big = [&](char c) {
    return [&, c](std::string& out) {
      seenCapacity = out.capacity();
      seenEmpty = out.empty();
      out.assign(1 << 20, c);
    };
  };
  auto held = pages.get(big('a'));
  // The first page is still held: the next render gets other storage and the
  // held page keeps its text.
  auto second = pages.get(big('b'));
  EXPECT_TRUE(seenEmpty);
  EXPECT_EQ(*held, std::string(1 << 20, 'a'));
  EXPECT_EQ(*second, std::string(1 << 20, 'b'));
  // Once let go, a page's storage serves the next render, empty.
  held.reset();
  second.reset();
  auto third = pages.get(big('c'));
  EXPECT_TRUE(seenEmpty);
  // A new string would start with hardly any capacity, so 1 MiB or more shows that a released
  // page's storage came back.
  EXPECT_GE(seenCapacity, size_t{1} << 20);
  EXPECT_EQ(*third, std::string(1 << 20, 'c'));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(FreshPageMaxAge, RecentPagesAreSharedAndOlderOnesRenderedAgain) {
  FreshPage pages(200ms);
  int n = 0;
  auto render = [&](std::string& out) { out = "v" + std::to_string(++n); };
  auto start = FreshPage::Clock::now();
  auto p1 = pages.get(render);
  auto p2 = pages.get(render);
  // Sharing is checked only if both calls finished well inside the 200 ms; on a slow machine the
  // first page may rightly have expired.
  if (FreshPage::Clock::now() - start < 150ms) {
    EXPECT_EQ(p1.get(), p2.get());
    EXPECT_EQ(pages.renders(), 1u);
  }
  std::this_thread::sleep_for(250ms);
  auto p3 = pages.get(render);
  // Compared with n and not with a fixed 2, since a slow run may already have rendered twice by
  // now.
  EXPECT_EQ(*p3, "v" + std::to_string(n));
  EXPECT_NE(*p3, *p1);
}

TEST(FreshPageMaxAge, ACallerJoinsARecentRunningRenderButNotAnOldOne) {
  // The age of a running render counts from its start: at about 0 ms it is within the 300 ms and
  // may be joined, at 400 ms it is too old.
  for (auto [running, joins] : {std::pair{0ms, true}, std::pair{400ms, false}}) {
    FreshPage pages(300ms);
    std::atomic<bool> started{false}, release{false};
    std::atomic<int> renders{0};
    auto render = [&](std::string& out) {
      int k = ++renders;
      if (k == 1) {
        started = true;
        while (!release) std::this_thread::sleep_for(1ms);
      }
      out = "page " + std::to_string(k);
    };
    FreshPage::Page first, late;
    std::thread a([&] { first = pages.get(render); });
    while (!started) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(running);  // how long render 1 has been running
    std::thread b([&] { late = pages.get(render); });
    // The late caller waits in both cases; what differs is whether it takes the first render's
    // page or renders again afterwards.
    ASSERT_TRUE(waitForWaiting(pages, 1));
    release = true;
    a.join();
    b.join();
    EXPECT_EQ(*first, "page 1");
    EXPECT_EQ(*late, joins ? "page 1" : "page 2") << running.count();
  }
}

}  // namespace
}  // namespace qv
