#include "base/packed_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

// Texts of every length the copy distinguishes, appended until the arena has
// grown several times: each reads back exactly, neighbours untouched.
TEST(TextArena, TextsOfEveryLengthReadBackAcrossGrowth) {
  TextArena a;
  std::vector<std::pair<size_t, std::string>> kept;
  for (int round = 0; round < 3; ++round) {
    for (size_t n = 0; n <= 70; ++n) {
      std::string t;
      for (size_t i = 0; i < n; ++i) t.push_back(static_cast<char>('a' + (i + n + round) % 26));
      kept.emplace_back(a.size(), t);
      a.append(t);
      a.push_back('|');
    }
  }
  ASSERT_GT(a.size(), 512u);  // grown past the first block
  for (const auto& [off, t] : kept) {
    EXPECT_EQ(a.view(off, t.size()), t);
    EXPECT_EQ(a.view(off + t.size(), 1), "|");
  }
  a.clear();
  EXPECT_EQ(a.size(), 0u);
  a.append("xyz");
  EXPECT_EQ(a.view(0, 3), "xyz");
}

// After reserve, texts already in the arena can be appended again.
TEST(TextArena, ReserveThenAppendOwnTexts) {
  TextArena a;
  const std::string first(500, 'q');
  a.append(first);
  a.append("key");
  const size_t n = first.size() + 1 + 3;
  a.reserve(n);
  const std::string_view f = a.view(0, first.size());
  const std::string_view k = a.view(first.size(), 3);
  const size_t off = a.size();
  a.append(f);
  a.push_back('\xff');
  a.append(k);
  EXPECT_EQ(a.view(off, n), first + "\xff" + "key");
}

}  // namespace
}  // namespace qv
