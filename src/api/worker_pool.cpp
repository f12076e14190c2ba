/*
 * Runs queued tasks in order of arrival on threads that live until the pool is destroyed; mu_
 * guards the shared state but is released while a task runs.
 */
#include "api/worker_pool.h"

#include <utility>

namespace qv::http {

WorkerPool::WorkerPool(size_t maxThreads) : max_(maxThreads == 0 ? 1 : maxThreads) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(task));
    // Tasks are counted against idle threads because a woken thread still counts as idle: two
    // quick submits with one idle give 2 > 1.
    if (queue_.size() > idle_ && threads_.size() < max_) threads_.emplace_back([this] { run(); });
  }
  cv_.notify_one();
}

void WorkerPool::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    task();
    lk.lock();
  }
}

}  // namespace qv::http
