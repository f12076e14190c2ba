// The elastic thread pool the HTTP server runs its handlers on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::http {

// Runs tasks on threads created on demand, up to a maximum; tasks beyond it queue.
class WorkerPool {
 public:
  // A pool of at most `maxThreads` threads (one when 0); none starts before a task.
  explicit WorkerPool(size_t maxThreads);
  // Lets the threads finish the queued tasks, then joins them.
  ~WorkerPool();

  // Queues `task`, starting a thread when no idle one is left and the maximum allows.
  void submit(std::function<void()> task);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t max_;
  bool stop_ = false;
};

}  // namespace qv::http
