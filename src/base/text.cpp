/*
 * Keeps text bytes either in a heap block owned by one text or in a record's shared store that
 * several texts point into. The heap pointer tells which: when set, the text frees that block on
 * its next change; when null, the bytes lie elsewhere or there are none. Moving a lone text copies
 * borrowed bytes, while transfer and rebase keep them borrowed, so the store must be moved or
 * copied along.
 */
#include "base/text.h"

#include <cstring>
#include <functional>
#include <ostream>

namespace qv {

TextStore::TextStore(TextStore&& o) noexcept : buf_(std::move(o.buf_)), cap_(o.cap_), size_(o.size_) {
  o.cap_ = 0;
  o.size_ = 0;
}

TextStore& TextStore::operator=(TextStore&& o) noexcept {
  if (this != &o) {
    buf_ = std::move(o.buf_);
    cap_ = o.cap_;
    size_ = o.size_;
    o.cap_ = 0;
    o.size_ = 0;
  }
  return *this;
}

char* TextStore::assign(std::string_view bytes, size_t room) {
  const size_t need = bytes.size() + room;
  // Above 64 KiB a store also shrinks: one of 128 KiB is replaced once a line and its room need 32
  // KiB or less.
  if (need > cap_ || !buf_ || (cap_ > kKeptStoreBytes && need <= cap_ / 4)) {
    // Lines of one log differ in length: round up so that a reused store
    // settles after a few lines.
    size_t cap = 256;
    while (cap < need) cap *= 2;
    buf_ = std::make_unique_for_overwrite<char[]>(cap);
    cap_ = cap;
  }
  if (!bytes.empty()) std::memcpy(buf_.get(), bytes.data(), bytes.size());
  if (room > 0) std::memset(buf_.get() + bytes.size(), 0, room);
  size_ = bytes.size();
  return buf_.get();
}

bool TextStore::holds(std::string_view s) const noexcept {
  if (s.empty() || !buf_) return false;
  // std::less_equal gives a total order even for pointers into unrelated arrays, where a plain <=
  // would be unspecified.
  const std::less_equal<const char*> le;
  return le(buf_.get(), s.data()) && le(s.data() + s.size(), buf_.get() + size_);
}

void Text::own(std::string_view s) {
  if (s.empty()) {
    clear();
    return;
  }
  // Copy before releasing the old bytes: `s` may lie in them.
  char* heap = new char[s.size()];
  std::memcpy(heap, s.data(), s.size());
  set(heap, heap, s.size());
}

void Text::take(Text& o) {
  if (o.heap_ != nullptr) {
    set(o.heap_, o.p_, o.n_);
    o.heap_ = nullptr;
    o.p_ = "";
    o.n_ = 0;
  } else {
    own(o.view());
  }
}

void Text::transfer(Text& to, Text& from) noexcept {
  if (&to == &from) return;
  to.set(from.heap_, from.p_, from.n_);
  from.heap_ = nullptr;
  from.p_ = "";
  from.n_ = 0;
}

void Text::rebase(Text& to, const Text& from, const TextStore& fromStore, const TextStore& toStore) {
  if (from.heap_ == nullptr && fromStore.holds(from.view())) {
    // The offset carries over because both stores hold the same bytes: a text 12 bytes into one
    // starts 12 bytes into the other.
    const size_t off = static_cast<size_t>(from.p_ - fromStore.view().data());
    to.borrow(toStore.view().substr(off, from.n_));
  } else {
    to.own(from.view());
  }
}

std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.view(); }

}  // namespace qv
