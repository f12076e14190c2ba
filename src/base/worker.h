// The shape every background worker shares: a run context to watch, an
// interval read from the settings and a ticker that drives one pass at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

namespace qv {

// The run context: cancelled once, watched by every worker between passes.
using RunContext = std::stop_token;

using Clock = std::chrono::steady_clock;

// `seconds` as a duration, or `defaultSeconds` when `seconds` is not positive.
std::chrono::nanoseconds intervalOr(int64_t seconds, int64_t defaultSeconds);

// The same for an interval given as a duration.
std::chrono::nanoseconds intervalOr(std::chrono::nanoseconds interval, std::chrono::nanoseconds fallback);

// Sleeps until `deadline` or until `stop` is requested; true when the deadline
// was reached, false when stopped.
bool sleepUntil(const std::stop_token& stop, Clock::time_point deadline);

// Sleeps for `d` or until `stop` is requested; true when the full time passed.
bool sleepFor(const std::stop_token& stop, std::chrono::nanoseconds d);

// A monotonic ticker with a fixed period. Ticks fall on a grid that starts at
// construction; ticks missed while the caller was busy are not accumulated:
// at most one is delivered at once, then the grid continues.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds interval);

  // Waits for the next tick; false when `stop` was requested first.
  bool wait(const std::stop_token& stop);

  std::chrono::nanoseconds interval() const { return interval_; }

 private:
  std::chrono::nanoseconds interval_;
  Clock::time_point next_;
};

// Runs `pass` once at once, then once per tick of `interval`, until `stop` is
// requested. Passes never overlap; the stop is checked between passes only (a
// pass in progress finishes) and interrupts the wait for the next tick at once.
// A non-positive interval is treated as one second.
void runEvery(std::chrono::nanoseconds interval, const std::stop_token& stop, const std::function<void()>& pass);

}  // namespace qv
