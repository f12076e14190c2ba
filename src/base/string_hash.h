// Hash and equality of texts for hash tables keyed by std::string that are
// looked up by std::string_view without building a string per lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qv {

namespace strhash {

// Folds the 128-bit product of two words into one.
inline uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline constexpr uint64_t kMul0 = 0xa0761d6478bd642fULL;
inline constexpr uint64_t kMul1 = 0xe7037ed1a0b428dbULL;
inline constexpr uint64_t kMul2 = 0x8ebc6af09c88c6e3ULL;

// Per-process seed: the address of this object moves with address-space
// randomisation, so table layouts cannot be predicted from outside (labels
// come from request data). Needs no initialisation, so it is valid in
// static constructors too.
inline const char kSeedAnchor = 0;
inline uint64_t seed() { return reinterpret_cast<uintptr_t>(&kSeedAnchor) ^ kMul2; }

}  // namespace strhash

// Hash of a text: a multiply-and-fold hash that reads short texts (the
// common labels) with at most two loads and no call.
inline size_t hashText(std::string_view s) {
  using namespace strhash;
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t h = seed();
  uint64_t a = 0, b = 0;
  if (n <= 16) {
    if (n >= 8) {
      a = load64(p);
      b = load64(p + n - 8);
    } else if (n >= 4) {
      a = load32(p);
      b = load32(p + n - 4);
    } else if (n > 0) {
      a = (uint64_t{static_cast<uint8_t>(p[0])} << 16) | (uint64_t{static_cast<uint8_t>(p[n >> 1])} << 8) |
          static_cast<uint8_t>(p[n - 1]);
    }
  } else {
    size_t rest = n;
    while (rest > 16) {
      h = mix(load64(p) ^ kMul1, load64(p + 8) ^ h);
      p += 16;
      rest -= 16;
    }
    // The last 16 bytes of the text, overlapping the blocks already mixed.
    a = load64(p + rest - 16);
    b = load64(p + rest - 8);
  }
  return mix(kMul1 ^ n, mix(a ^ kMul1, b ^ h));
}

// Byte equality of two texts; texts of up to 32 bytes (labels, series keys,
// addresses) are compared with at most eight loads and no call.
[[gnu::always_inline]] inline bool equalText(std::string_view x, std::string_view y) {
  const size_t n = x.size();
  if (n != y.size()) return false;
  const char* p = x.data();
  const char* q = y.data();
  using strhash::load32;
  using strhash::load64;
  if (n > 16 && n <= 32) {
    return ((load64(p) ^ load64(q)) | (load64(p + 8) ^ load64(q + 8)) | (load64(p + n - 16) ^ load64(q + n - 16)) |
            (load64(p + n - 8) ^ load64(q + n - 8))) == 0;
  }
  if (n >= 8 && n <= 16) return ((load64(p) ^ load64(q)) | (load64(p + n - 8) ^ load64(q + n - 8))) == 0;
  if (n >= 4 && n < 8) return ((load32(p) ^ load32(q)) | (load32(p + n - 4) ^ load32(q + n - 4))) == 0;
  // First, middle and last byte: every byte of a text of up to 3 ("GET", "2xx").
  if (n > 0 && n < 4) return p[0] == q[0] && p[n >> 1] == q[n >> 1] && p[n - 1] == q[n - 1];
  return n == 0 || std::memcmp(p, q, n) == 0;
}

// Transparent hash and equality over string views.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return hashText(s); }
};
struct StringEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return equalText(a, b); }
};

}  // namespace qv
