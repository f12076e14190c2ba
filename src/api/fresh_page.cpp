#include "api/fresh_page.h"

#include <utility>

namespace qv {

FreshPage::Page FreshPage::get(const std::function<void(std::string&)>& render) {
  const Clock::time_point call = Clock::now();
  std::unique_lock lk(mu_);
  if (last_ && fresh(lastStart_, call)) return last_;
  // A running render that began too long ago may hold data older than this
  // call allows: only the next one to start counts then.
  const uint64_t want = running_ && fresh(runningStart_, call) ? started_ : started_ + 1;
  while (running_ || finished_ >= want) {
    if (finished_ >= want) {
      // Woken by a render recent enough for this call: share its page. Without
      // a maximum age the last waiter to take it lets it go.
      Page page = last_;
      if (waiting_ == 0 && maxAge_ == Clock::duration::zero()) last_.reset();
      return page;
    }
    ++waiting_;
    cv_.wait(lk);
    --waiting_;
  }
  running_ = true;
  runningStart_ = Clock::now();
  const uint64_t mine = ++started_;
  const Clock::time_point myStart = runningStart_;
  lk.unlock();
  Page page;
  try {
    std::string text;
    {
      std::lock_guard spareLock(spare_->mu);
      text.swap(spare_->text);
    }
    text.clear();
    render(text);
    // When the last answer lets go of the page, its storage becomes the spare.
    std::weak_ptr<Spare> home = spare_;
    auto* owned = new std::string(std::move(text));
    page = Page(owned, [home](const std::string* p) {
      std::unique_ptr<std::string> text(const_cast<std::string*>(p));
      if (auto spare = home.lock()) {
        std::lock_guard spareLock(spare->mu);
        if (text->capacity() > spare->text.capacity()) spare->text.swap(*text);
      }
    });
  } catch (...) {
    lk.lock();
    running_ = false;
    cv_.notify_all();
    throw;
  }
  lk.lock();
  running_ = false;
  finished_ = mine;
  lastStart_ = myStart;
  // Kept for the callers about to take it, and for later ones while recent.
  if (waiting_ > 0 || maxAge_ > Clock::duration::zero()) {
    last_ = page;
  } else {
    last_.reset();
  }
  cv_.notify_all();
  return page;
}

uint64_t FreshPage::renders() const {
  std::lock_guard lk(mu_);
  return started_;
}

size_t FreshPage::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

}  // namespace qv
