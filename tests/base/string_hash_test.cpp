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

// The map finds std::string keys by views of other storage.
TEST(StringHash, MapLooksUpByView) {
  StringMap<int> m;
  const std::vector<std::string> keys = {"", "a", "GET", "HTTP_1.1", "app-17.example.com",
                                         "ECDHE-RSA-AES128-GCM-SHA256", std::string(100, 'k')};
  for (size_t i = 0; i < keys.size(); ++i) m.emplace(keys[i], static_cast<int>(i));
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string buf = "[" + keys[i] + "]";
    auto it = m.find(std::string_view(buf).substr(1, keys[i].size()));
    ASSERT_NE(it, m.end()) << keys[i];
    EXPECT_EQ(it->second, static_cast<int>(i));
  }
  EXPECT_EQ(m.find(std::string_view("GEt")), m.end());
}

// Warming a table changes nothing in it: the prefetching lookup argument
// matches no key, present or absent, in either kind of map, and the table
// holds the same entries afterwards (empty tables included).
TEST(StringHash, PrefetchingLooksUpNothing) {
  StringMap<int> m;
  InlineKeyMap<int> inl;
  prefetchProbe(m, hashText("x"));
  prefetchEntry(m, hashText("x"));
  prefetchEntry(inl, hashText("x"));
  prefetchEntryForWrite(m, hashText("x"));
  for (int i = 0; i < 200; ++i) {
    m.emplace("key-" + std::to_string(i), i);
    inl.emplace(InlineText("key-" + std::to_string(i)), i);
  }
  for (int i = 0; i < 220; ++i) {  // the last 20 are absent
    const std::string k = "key-" + std::to_string(i);
    prefetchProbe(m, hashText(k));
    prefetchEntry(m, hashText(k));
    prefetchProbe(inl, hashText(k));
    prefetchEntry(inl, hashText(k));
    prefetchEntryForWrite(m, hashText(k));
    prefetchEntryForWrite(inl, hashText(k));
    EXPECT_EQ(m.find(SlotPrefetch{64}, hashText(k)), m.end()) << k;
    EXPECT_EQ(inl.find(SlotPrefetch{64}, hashText(k)), inl.end()) << k;
    EXPECT_EQ(m.find(SlotPrefetch{64, true}, hashText(k)), m.end()) << k;
  }
  ASSERT_EQ(m.size(), 200u);
  ASSERT_EQ(inl.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    const std::string k = "key-" + std::to_string(i);
    EXPECT_EQ(m.at(k), i);
    EXPECT_EQ(inl.find(std::string_view(k))->second, i);
  }
}

}  // namespace
}  // namespace qv
