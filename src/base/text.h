// Text members of decoded records: a read-only text that owns its bytes or
// borrows them from the storage of the record holding it, and that storage.
// A record decoded from one line keeps the line once and lets its text
// members point into it, instead of allocating a string per member.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

// The bytes that the borrowed texts of one record refer to. Its bytes keep
// their address when the store is moved; reused, it grows as lines need,
// and gives storage over kKeptStoreBytes back once a line needs a quarter
// of it or less (one over-long line does not stay held by a reused record).
// Storage a TextStore keeps however short its next contents.
inline constexpr size_t kKeptStoreBytes = 64 * 1024;

class TextStore {
 public:
  TextStore() = default;
  TextStore(TextStore&& o) noexcept;
  TextStore& operator=(TextStore&& o) noexcept;
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;

  // Replaces the contents by a copy of `bytes` followed by `room` zero
  // bytes (for a reader that looks past the end); returns where the copy
  // lies. `bytes` must not lie in this store.
  char* assign(std::string_view bytes, size_t room = 0);
  // Bytes held for contents (the last assigned and their room, or more).
  size_t capacity() const noexcept { return cap_; }
  // The bytes last assigned.
  std::string_view view() const noexcept { return std::string_view(buf_.get() ? buf_.get() : "", size_); }
  // True when `s` is a non-empty text lying inside the assigned bytes.
  bool holds(std::string_view s) const noexcept;

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t size_ = 0;
};

// A read-only text. Copies and moves of a Text always own their bytes, so a
// Text taken out of its record never refers to storage it does not keep
// alive; only the record itself moves or copies borrowed texts along with
// their store (transfer, rebase).
class Text {
 public:
  Text() noexcept = default;
  explicit Text(std::string_view s) { own(s); }
  Text(const Text& o) { own(o.view()); }
  Text(Text&& o) { take(o); }
  ~Text() { delete[] heap_; }
  Text& operator=(const Text& o) {
    if (this != &o) own(o.view());
    return *this;
  }
  Text& operator=(Text&& o) {
    if (this != &o) take(o);
    return *this;
  }
  // Replaces the text by a copy of `s` (which may lie in this text).
  Text& operator=(std::string_view s) {
    own(s);
    return *this;
  }

  std::string_view view() const noexcept { return std::string_view(p_, n_); }
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return p_; }
  size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  // A std::string copy of the text.
  std::string str() const { return std::string(p_, n_); }
  // Makes the text empty.
  void clear() noexcept { set(nullptr, "", 0); }

  // Refers to `bytes` without copying them: the caller keeps them alive and
  // unchanged for as long as this text refers to them.
  void borrow(std::string_view bytes) noexcept { set(nullptr, bytes.empty() ? "" : bytes.data(), bytes.size()); }

  // Moves `from` into `to`, a borrowed text staying borrowed: for a record
  // that moves the store it borrows from along with it. `from` is left empty.
  static void transfer(Text& to, Text& from) noexcept;
  // Copies `from` into `to`: a text borrowed from `fromStore` becomes one
  // borrowed from the same place in `toStore`, which holds a copy of
  // `fromStore`'s bytes; any other text is copied.
  static void rebase(Text& to, const Text& from, const TextStore& fromStore, const TextStore& toStore);

  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  void set(char* heap, const char* p, size_t n) noexcept {
    if (heap_ != nullptr) delete[] heap_;
    heap_ = heap;
    p_ = p;
    n_ = n;
  }
  void own(std::string_view s);
  void take(Text& o);

  char* heap_ = nullptr;  // owned bytes, or null when empty or borrowed
  const char* p_ = "";
  size_t n_ = 0;
};

// Writes the text's bytes (for test failure messages and logs).
std::ostream& operator<<(std::ostream& os, const Text& t);

}  // namespace qv
