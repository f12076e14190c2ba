#include "base/worker.h"

namespace qv {

std::chrono::nanoseconds intervalOr(int64_t seconds, int64_t defaultSeconds) {
  return std::chrono::seconds(seconds > 0 ? seconds : defaultSeconds);
}

std::chrono::nanoseconds intervalOr(std::chrono::nanoseconds interval, std::chrono::nanoseconds fallback) {
  return interval.count() > 0 ? interval : fallback;
}

bool sleepUntil(const std::stop_token& stop, Clock::time_point deadline) {
  if (stop.stop_requested()) return false;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true: the wait ends on the deadline or on a stop request.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

bool sleepFor(const std::stop_token& stop, std::chrono::nanoseconds d) {
  return sleepUntil(stop, Clock::now() + d);
}

Ticker::Ticker(std::chrono::nanoseconds interval)
    : interval_(intervalOr(interval, std::chrono::seconds(1))), next_(Clock::now() + interval_) {}

bool Ticker::wait(const std::stop_token& stop) {
  if (stop.stop_requested()) return false;
  auto now = Clock::now();
  if (now >= next_) {
    // One or more ticks fell due while the caller was busy: deliver one now and
    // move the grid past the present so the missed ones are dropped.
    auto behind = (now - next_) / interval_ + 1;
    next_ += interval_ * behind;
    return true;
  }
  if (!sleepUntil(stop, next_)) return false;
  next_ += interval_;
  return true;
}

void runEvery(std::chrono::nanoseconds interval, const std::stop_token& stop, const std::function<void()>& pass) {
  if (stop.stop_requested()) return;
  Ticker ticker(interval);
  pass();
  while (ticker.wait(stop)) pass();
}

}  // namespace qv
