// An append-only buffer of short texts, reused from record to record: texts
// are copied with a few inline loads and stores rather than library calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace qv {

class TextArena {
 public:
  // Forgets every text, keeping the storage.
  void clear() { len_ = 0; }
  size_t size() const { return len_; }
  // The text of `len` bytes at offset `off`.
  std::string_view view(size_t off, size_t len) const { return std::string_view(buf_.get() + off, len); }

  // Makes room for `n` more bytes, so texts already in the arena may be
  // appended to it again without their bytes moving meanwhile.
  void reserve(size_t n) {
    if (len_ + n > cap_) grow(len_ + n);
  }

  // Appends a text (which must not lie in this arena unless reserved first).
  void append(std::string_view t) {
    reserve(t.size());
    copy(buf_.get() + len_, t.data(), t.size());
    len_ += t.size();
  }

  void push_back(char c) {
    reserve(1);
    buf_[len_++] = c;
  }

 private:
  void grow(size_t need) {
    size_t cap = cap_ < 512 ? 512 : cap_;
    while (cap < need) cap *= 2;
    auto next = std::make_unique<char[]>(cap);
    if (len_ > 0) std::memcpy(next.get(), buf_.get(), len_);
    buf_ = std::move(next);
    cap_ = cap;
  }

  // Copies n bytes; up to 16 bytes with two possibly overlapping loads and stores.
  static void copy(char* d, const char* s, size_t n) {
    if (n >= 8 && n <= 16) {
      uint64_t a, b;
      std::memcpy(&a, s, 8);
      std::memcpy(&b, s + n - 8, 8);
      std::memcpy(d, &a, 8);
      std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
      uint32_t a, b;
      std::memcpy(&a, s, 4);
      std::memcpy(&b, s + n - 4, 4);
      std::memcpy(d, &a, 4);
      std::memcpy(d + n - 4, &b, 4);
    } else if (n > 0 && n < 4) {
      d[0] = s[0];
      d[n >> 1] = s[n >> 1];
      d[n - 1] = s[n - 1];
    } else if (n > 16) {
      std::memcpy(d, s, n);
    }
  }

  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t len_ = 0;
};

}  // namespace qv
