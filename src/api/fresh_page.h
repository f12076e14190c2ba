// One page rendering at a time, shared by every request that waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qv {

// Coalesces requests for an expensive page (the Prometheus exposition): at
// most one render runs at a time, and every caller gets a page whose render
// began less than `maxAge` before its call (with a zero `maxAge`: after its
// call began), so no caller sees data older than that. Callers that arrive
// while a render runs wait for it when it is recent enough, else for the next
// render, which one of them starts and all of them share. Only the newest page
// (while it may still be handed out) and the storage of one released page (for
// the next render) are kept.
class FreshPage {
 public:
  using Page = std::shared_ptr<const std::string>;
  using Clock = std::chrono::steady_clock;

  explicit FreshPage(Clock::duration maxAge = Clock::duration::zero()) : maxAge_(maxAge) {}

  // A page rendered by `render` (which appends it to the empty text it is
  // given) that began less than the maximum age before this call, or after
  // it, by this caller or by another one. An exception of `render` reaches
  // only the caller that ran it; the others render again.
  Page get(const std::function<void(std::string&)>& render);

  // Number of renders begun so far (for diagnostics and tests).
  uint64_t renders() const;
  // Number of callers waiting for a render by another caller.
  size_t waiting() const;

 private:
  // True when a render begun at `start` is recent enough for a call at `call`.
  bool fresh(Clock::time_point start, Clock::time_point call) const {
    return maxAge_ > Clock::duration::zero() && call - start < maxAge_;
  }

  const Clock::duration maxAge_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t started_ = 0;   // renders begun
  uint64_t finished_ = 0;  // the newest render done; `last_` holds its page
  bool running_ = false;
  Clock::time_point runningStart_;  // when the running render began
  Clock::time_point lastStart_;     // when the render of `last_` began
  size_t waiting_ = 0;
  Page last_;  // the newest page while it may still be handed out
  // The storage of the last page every answer has let go of, reused by the
  // next render so a large page is not faulted in afresh each time.
  struct Spare {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Spare> spare_ = std::make_shared<Spare>();
};

}  // namespace qv
