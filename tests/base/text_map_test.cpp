#include "base/text_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// The map finds std::string keys by views of other storage, with and
// without the view's hash code.
TEST(TextMap, LooksUpByView) {
  TextMap<int> m;
  const std::vector<std::string> keys = {"", "a", "GET", "HTTP_1.1", "app-17.example.com",
                                         "ECDHE-RSA-AES128-GCM-SHA256", std::string(100, 'k')};
  for (size_t i = 0; i < keys.size(); ++i) m.emplace(keys[i], static_cast<int>(i));
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string buf = "[" + keys[i] + "]";
    const std::string_view view = std::string_view(buf).substr(1, keys[i].size());
    auto it = m.find(view);
    ASSERT_NE(it, m.end()) << keys[i];
    EXPECT_EQ(it->second, static_cast<int>(i));
    EXPECT_EQ(m.find(view, m.hash(view)), it) << keys[i];
  }
  EXPECT_EQ(m.find(std::string_view("GEt")), m.end());
  EXPECT_EQ(m.find(std::string_view("GEt"), m.hash("GEt")), m.end());
}

// A table of keys kept beside their values (series keys: parts joined by
// 0xFF, of every length up to well past the inline limit) is found by views
// of other storage across its growth, and a copy of it equals it.
TEST(TextMap, InlineKeysFoundByViewAcrossGrowth) {
  auto textOf = [](size_t n) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t.push_back(static_cast<char>('a' + i % 23));
    return t;
  };
  InlineKeyMap<int> m;
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; ++i) keys.push_back(textOf(static_cast<size_t>(i % 120)) + "\xFF" + std::to_string(i));
  for (int i = 0; i < 2000; ++i) m.emplace(InlineKey(keys[static_cast<size_t>(i)]), i);
  for (int i = 0; i < 2000; ++i) {
    const std::string probe = keys[static_cast<size_t>(i)];
    auto it = m.find(std::string_view(probe));
    ASSERT_NE(it, m.end()) << i;
    EXPECT_EQ(it->second, i);
    EXPECT_EQ(it->first.view(), probe);
    EXPECT_EQ(m.find(probe, m.hash(probe)), it) << i;
  }
  EXPECT_EQ(m.find(std::string_view("absent")), m.end());
  InlineKeyMap<int> copy = m;
  EXPECT_EQ(copy, m);
}

std::string keyOf(int i) { return "key-" + std::to_string(i); }

// The lookup hints change nothing in a table, for keys present and absent,
// in an empty table and in one with erased entries: it holds the same
// entries afterwards, and lookups find what they found before.
TEST(TextMap, HintsChangeNothing) {
  using Hint = void (TextMap<int>::*)(size_t) const;
  const std::pair<const char*, Hint> hints[] = {{"prefetch", &TextMap<int>::prefetch},
                                                {"prefetchEntry", &TextMap<int>::prefetchEntry},
                                                {"prefetchForWrite", &TextMap<int>::prefetchForWrite}};
  for (const auto& [name, hint] : hints) {
    TextMap<int> m;
    (m.*hint)(m.hash("x"));
    EXPECT_TRUE(m.empty()) << name;
    for (int i = 0; i < 300; ++i) m.emplace(keyOf(i), i);
    for (int i = 0; i < 300; i += 3) m.erase(keyOf(i));
    const TextMap<int> before = m;
    for (int i = 0; i < 320; ++i) (m.*hint)(m.hash(keyOf(i)));  // the last 20 never were present
    EXPECT_EQ(m, before) << name;
    for (int i = 0; i < 320; ++i) {
      const std::string k = keyOf(i);
      auto it = m.find(k, m.hash(k));
      if (i < 300 && i % 3 != 0) {
        ASSERT_NE(it, m.end()) << name << " " << k;
        EXPECT_EQ(it->second, i) << name;
      } else {
        EXPECT_EQ(it, m.end()) << name << " " << k;
      }
    }
  }
}

}  // namespace
}  // namespace qv
