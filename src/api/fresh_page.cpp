#include "api/fresh_page.h"

#include <utility>

namespace qv {

FreshPage::Page FreshPage::Get(const std::function<void(std::string&)>& render) {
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
