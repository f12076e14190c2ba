// Cutting hostile texts down to a byte budget without splitting a character.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv {

// The longest start of `s` of at most `max` bytes that does not end inside
// a UTF-8 sequence (bytes that are no UTF-8 are cut anywhere).
inline std::string_view utf8Prefix(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t keep = max;
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
  return s.substr(0, keep);
}

// Texts taken in turn from one byte budget: each keeps what remains of it,
// cut by utf8Prefix; once one is cut, the ones after it keep nothing.
class TextBudget {
 public:
  explicit TextBudget(size_t bytes) : left_(bytes) {}

  // What `s` keeps of the budget; the rest counts as cut.
  std::string_view take(std::string_view s) {
    const std::string_view kept = utf8Prefix(s, left_);
    left_ = kept.size() < s.size() ? 0 : left_ - kept.size();
    cut_ += s.size() - kept.size();
    return kept;
  }
  // Takes `bytes` whole when they fit; otherwise nothing more fits.
  bool takeWhole(size_t bytes) {
    if (bytes > left_) {
      left_ = 0;
      return false;
    }
    left_ -= bytes;
    return true;
  }
  // Bytes of the texts given to take() that were cut off.
  size_t cut() const { return cut_; }

 private:
  size_t left_;
  size_t cut_ = 0;
};

}  // namespace qv
