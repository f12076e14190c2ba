#include "api/fresh_page.h"

namespace qv {

FreshPage::Page FreshPage::Get(const std::function<std::string()>& render) {
  std::unique_lock lk(mu_);
  // A render running now may have read the store before this call: only the
  // next one to start counts.
  const uint64_t want = started_ + 1;
  while (running_ || finished_ >= want) {
    if (finished_ >= want) {
      // Woken by a render that started after this call: share its page; the
      // last waiter to take it lets it go.
      Page page = last_;
      if (waiting_ == 0) last_.reset();
      return page;
    }
    ++waiting_;
    cv_.wait(lk);
    --waiting_;
  }
  running_ = true;
  const uint64_t mine = ++started_;
  lk.unlock();
  Page page;
  try {
    page = std::make_shared<const std::string>(render());
  } catch (...) {
    lk.lock();
    running_ = false;
    cv_.notify_all();
    throw;
  }
  lk.lock();
  running_ = false;
  finished_ = mine;
  if (waiting_ > 0) last_ = page;  // kept only for the callers about to take it
  cv_.notify_all();
  return page;
}

uint64_t FreshPage::Renders() const {
  std::lock_guard lk(mu_);
  return started_;
}

size_t FreshPage::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

}  // namespace qv
