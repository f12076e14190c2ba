#include "base/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(SharedMutex, ReadersShareAndWritersExcludeEveryone) {
  SharedMutex mu;
  {
    std::shared_lock a(mu);
    std::thread([&] {
      // Another reader gets in beside the first; a writer does not.
      EXPECT_TRUE(mu.try_lock_shared());
      mu.unlock_shared();
      EXPECT_FALSE(mu.try_lock());
    }).join();
  }
  {
    std::unique_lock w(mu);
    std::thread([&] {
      EXPECT_FALSE(mu.try_lock_shared());
      EXPECT_FALSE(mu.try_lock());
    }).join();
  }
  // Free again in both modes.
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
}

// Under a lock that lets readers in while a writer waits, a reader that
// keeps re-entering starves the writer; here a waiting writer turns new
// readers away until it has had its turn.
TEST(SharedMutex, AWaitingWriterGoesBeforeReadersThatArriveLater) {
  SharedMutex mu;
  std::atomic<bool> holderIn{false}, releaseHolder{false}, writerDone{false};
  std::thread holder([&] {
    std::shared_lock r(mu);
    holderIn = true;
    while (!releaseHolder) std::this_thread::sleep_for(1ms);
  });
  while (!holderIn) std::this_thread::sleep_for(1ms);

  std::thread writer([&] {
    std::unique_lock w(mu);
    writerDone = true;
  });

  // Once the writer is queued behind the holder, new readers are refused.
  bool refused = false;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!refused && std::chrono::steady_clock::now() < limit) {
    if (mu.try_lock_shared()) {
      mu.unlock_shared();
      std::this_thread::sleep_for(1ms);
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(writerDone);  // the holder is still in

  releaseHolder = true;
  holder.join();
  writer.join();
  EXPECT_TRUE(writerDone);
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
}

// Writers and readers on several threads: readers never see a half-done
// update and no increment is lost.
TEST(SharedMutex, UpdatesAreAtomicToReadersAndNoneIsLost) {
  SharedMutex mu;
  uint64_t a = 0, b = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock r(mu);
        if (a != b) ++torn;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&] {
      for (int k = 0; k < 20000; ++k) {
        std::unique_lock w(mu);
        ++a;
        ++b;
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 60000u);
  EXPECT_EQ(b, 60000u);
}

}  // namespace
}  // namespace qv
