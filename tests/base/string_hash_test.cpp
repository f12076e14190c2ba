#include "base/string_hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qv {
namespace {

// Texts of every length the short paths distinguish (0 to 3, 4 to 7, 8 to 16,
// 17 to 32) and beyond, read from unaligned addresses inside a larger buffer.
std::vector<std::string_view> textsOfEveryLength(const std::string& pool, size_t offset) {
  std::vector<std::string_view> out;
  for (size_t n = 0; n <= 40; ++n) out.emplace_back(pool.data() + offset, n);
  return out;
}

TEST(StringHash, EqualTextAgreesWithByteComparison) {
  const std::string a = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";
  for (std::string_view x : textsOfEveryLength(a, 1)) {
    std::string same(x);
    EXPECT_TRUE(equalText(x, same)) << x;
    // One byte changed at each position: the first, the last and every one
    // between, so both overlapping loads are covered.
    for (size_t i = 0; i < x.size(); ++i) {
      std::string other(x);
      other[i] = static_cast<char>(other[i] ^ 0x20);
      EXPECT_FALSE(equalText(x, other)) << x << " @" << i;
    }
    if (!x.empty()) {
      EXPECT_FALSE(equalText(x, x.substr(1))) << x;
    }
  }
}

TEST(StringHash, EqualTextsHashAlikeWhereverTheyLie) {
  const std::string a = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";
  std::set<size_t> codes;
  for (std::string_view x : textsOfEveryLength(a, 3)) {
    const std::string copy(x);
    EXPECT_EQ(hashText(x), hashText(copy)) << x;
    EXPECT_EQ(StringHash{}(x), hashText(x));
    codes.insert(hashText(x));
  }
  // Prefixes of one text (lengths 0 to 40) all hash differently.
  EXPECT_EQ(codes.size(), 41u);

  // Texts differing in one byte anywhere hash differently.
  const std::string base(33, 'a');
  std::set<size_t> oneByte{hashText(base)};
  for (size_t i = 0; i < base.size(); ++i) {
    std::string t = base;
    t[i] = 'b';
    oneByte.insert(hashText(t));
  }
  EXPECT_EQ(oneByte.size(), base.size() + 1);
}

}  // namespace
}  // namespace qv
