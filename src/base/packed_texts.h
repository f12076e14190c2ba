// A fixed number of texts kept back to back in one buffer, each found by its
// position: a record of many short texts costs one allocation and one run of
// writes instead of a string each. The first `Inline` bytes lie inside the
// object itself, so a short pack needs no allocation and is read without
// following a pointer (a table key kept in the table's slot).
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

template <size_t N, size_t Inline = 0>
class PackedTexts {
  static_assert(N > 0 && N < 256, "a pack holds 1 to 255 texts");

 public:
  PackedTexts() = default;
  // A pack of the one text `text`.
  explicit PackedTexts(std::string_view text)
    requires(N == 1)
  {
    add(0, text);
  }
  PackedTexts(const PackedTexts& o) { copyFrom(o); }
  PackedTexts(PackedTexts&& o) noexcept { takeFrom(o); }
  PackedTexts& operator=(const PackedTexts& o) {
    if (this != &o) copyFrom(o);
    return *this;
  }
  PackedTexts& operator=(PackedTexts&& o) noexcept {
    if (this != &o) takeFrom(o);
    return *this;
  }

  // Forgets every text, keeping the storage.
  void clear() {
    size_ = 0;
    count_ = 0;
  }
  // The number of texts added since the pack was made or cleared.
  size_t count() const { return count_; }

  // Adds text `i`, which must be the next one (i == count()); `text` must
  // not lie in this pack.
  void add([[maybe_unused]] size_t i, std::string_view text) {
    assert(i == count_ && i < N);
    reserve(text.size());
    copyBytes(data() + size_, text.data(), text.size());
    close(text.size());
  }
  // Adds text `i` (the next one): the texts `parts` of this pack joined by `sep`.
  void addJoined([[maybe_unused]] size_t i, std::initializer_list<size_t> parts, char sep) {
    assert(i == count_ && i < N);
    size_t n = parts.size() == 0 ? 0 : parts.size() - 1;
    for (size_t p : parts) n += (*this)[p].size();
    reserve(n);  // the parts keep their place from here on
    char* out = data() + size_;
    bool firstPart = true;
    for (size_t p : parts) {
      if (!firstPart) *out++ = sep;
      firstPart = false;
      const std::string_view t = (*this)[p];
      copyBytes(out, t.data(), t.size());
      out += t.size();
    }
    close(n);
  }
  // Adds the string members `members` of `record` as texts `first`,
  // `first` + 1, ... (`first` being the next one).
  template <typename R, size_t M>
  void addMembers(size_t first, const R& record, const std::array<std::string R::*, M>& members) {
    size_t n = 0;
    for (auto m : members) n += (record.*m).size();
    reserve(n);
    for (size_t k = 0; k < M; ++k) add(first + k, record.*members[k]);
  }

  // Text `i`, which has been added.
  std::string_view operator[](size_t i) const {
    const uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(data() + begin, ends_[i] - begin);
  }
  // Writes texts `first`, `first` + 1, ... into the string members `members`
  // of `record`, reusing their storage.
  template <typename R, size_t M>
  void unpackMembers(size_t first, R& record, const std::array<std::string R::*, M>& members) const {
    for (size_t k = 0; k < M; ++k) {
      std::string& out = record.*members[k];
      const std::string_view t = (*this)[first + k];
      out.clear();
      out.append(t.data(), t.size());
    }
  }

  // Every text, back to back; for a pack of one text, that text.
  std::string_view view() const { return std::string_view(data(), size_); }
  operator std::string_view() const
    requires(N == 1)
  {
    return view();
  }

  friend bool operator==(const PackedTexts& a, const PackedTexts& b) {
    if (a.count_ != b.count_ || a.view() != b.view()) return false;
    for (size_t i = 0; i < a.count_; ++i) {
      if (a.ends_[i] != b.ends_[i]) return false;
    }
    return true;
  }

 private:
  char* data() { return Inline > 0 && !heap_ ? inline_.data() : heap_.get(); }
  const char* data() const { return Inline > 0 && !heap_ ? inline_.data() : heap_.get(); }

  // Makes room for `n` more bytes.
  void reserve(size_t n) {
    if (size_ + n > cap_) grow(size_ + n);
  }
  void grow(size_t need) {
    const size_t cap = need > 2 * size_t{cap_} ? need : 2 * size_t{cap_};
    auto next = std::make_unique_for_overwrite<char[]>(cap);
    if (size_ > 0) std::memcpy(next.get(), data(), size_);
    heap_ = std::move(next);
    cap_ = static_cast<uint32_t>(cap);
  }
  // Ends the next text after `n` more bytes, written already.
  void close(size_t n) {
    size_ += static_cast<uint32_t>(n);
    ends_[count_++] = size_;
  }

  void copyFrom(const PackedTexts& o) {
    size_ = 0;
    reserve(o.size_);
    if (o.size_ > 0) std::memcpy(data(), o.data(), o.size_);
    size_ = o.size_;
    count_ = o.count_;
    for (size_t i = 0; i < count_; ++i) ends_[i] = o.ends_[i];
  }
  void takeFrom(PackedTexts& o) noexcept {
    if (o.heap_) {
      heap_ = std::move(o.heap_);
      cap_ = o.cap_;
    } else {
      heap_.reset();
      cap_ = Inline;
      if (o.size_ > 0) std::memcpy(data(), o.data(), o.size_);
    }
    size_ = o.size_;
    count_ = o.count_;
    for (size_t i = 0; i < count_; ++i) ends_[i] = o.ends_[i];
    o.cap_ = Inline;
    o.size_ = 0;
    o.count_ = 0;
  }

  // Copies n bytes; up to 16 bytes with two possibly overlapping loads and
  // stores rather than a library call.
  static void copyBytes(char* d, const char* s, size_t n) {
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

  std::unique_ptr<char[]> heap_;  // the bytes once they outgrow the inline ones
  uint32_t cap_ = Inline;         // bytes available at data()
  uint32_t size_ = 0;             // bytes in use
  std::array<uint32_t, N> ends_{};  // where each text ends
  uint8_t count_ = 0;
  [[no_unique_address]] std::array<char, Inline> inline_;
};

}  // namespace qv
