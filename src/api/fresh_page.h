// One page rendering at a time, shared by every request that waits for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qv {

// Coalesces concurrent requests for an expensive page (the Prometheus
// exposition): at most one render runs at a time, and every caller gets a page
// whose render started after its call began, so no caller sees data older than
// its own request. Callers that arrive while a render runs wait for the next
// render, which one of them starts and all of them share. No page is kept once
// the callers that waited for it have it; only the storage of one is kept for
// the next render.
class FreshPage {
 public:
  using Page = std::shared_ptr<const std::string>;

  // A page rendered by `render` (which appends it to the empty text it is
  // given) after this call began, by this caller or by another one waiting at
  // the same time. An exception of `render` reaches only the caller that ran
  // it; the others render again.
  Page Get(const std::function<void(std::string&)>& render);

  // Number of renders begun so far (for diagnostics and tests).
  uint64_t Renders() const;
  // Number of callers waiting for a render by another caller.
  size_t Waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t started_ = 0;   // renders begun
  uint64_t finished_ = 0;  // the newest render done; `last_` holds its page
  bool running_ = false;
  size_t waiting_ = 0;
  Page last_;  // the newest page while callers waiting for it have yet to take it
  // The storage of the last page every answer has let go of, reused by the
  // next render so a large page is not faulted in afresh each time.
  struct Spare {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Spare> spare_ = std::make_shared<Spare>();
};

}  // namespace qv
