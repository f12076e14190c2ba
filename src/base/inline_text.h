// An immutable text that keeps short values inside itself, so a hash table
// keyed by it compares keys without following a pointer.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace qv {

class InlineText {
 public:
  // Texts up to this many bytes are stored inline; longer ones on the heap.
  static constexpr size_t kInline = 48;

  InlineText() = default;
  explicit InlineText(std::string_view s) { assign(s); }
  InlineText(const InlineText& o) { assign(o.view()); }
  InlineText(InlineText&& o) noexcept { take(o); }
  InlineText& operator=(const InlineText& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  InlineText& operator=(InlineText&& o) noexcept {
    if (this != &o) take(o);
    return *this;
  }

  std::string_view view() const { return std::string_view(heap_ ? heap_.get() : inline_, size_); }
  operator std::string_view() const { return view(); }

  friend bool operator==(const InlineText& a, const InlineText& b) { return a.view() == b.view(); }

 private:
  void assign(std::string_view s) {
    if (s.size() <= kInline) {
      heap_.reset();
      if (!s.empty()) std::memcpy(inline_, s.data(), s.size());
    } else {
      heap_ = std::make_unique_for_overwrite<char[]>(s.size());
      std::memcpy(heap_.get(), s.data(), s.size());
    }
    size_ = s.size();
  }
  void take(InlineText& o) {
    heap_ = std::move(o.heap_);
    size_ = o.size_;
    if (!heap_ && size_ != 0) std::memcpy(inline_, o.inline_, size_);
    o.size_ = 0;
  }

  size_t size_ = 0;
  std::unique_ptr<char[]> heap_;
  char inline_[kInline];
};

}  // namespace qv
