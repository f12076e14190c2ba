#include "base/inline_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/text_map.h"

namespace qv {
namespace {

std::string textOf(size_t n, char seed) {
  std::string t;
  for (size_t i = 0; i < n; ++i) t.push_back(static_cast<char>(seed + i % 23));
  return t;
}

// Lengths on both sides of the inline limit survive construction, copies,
// moves and assignments, and a moved-from text is empty.
TEST(InlineText, KeepsTextsOfEveryLengthThroughCopiesAndMoves) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, InlineText::kInline - 1, InlineText::kInline,
                   InlineText::kInline + 1, size_t{200}}) {
    const std::string want = textOf(n, 'a');
    InlineText t(want);
    EXPECT_EQ(t.view(), want) << n;
    InlineText copy(t);
    EXPECT_EQ(copy.view(), want) << n;
    EXPECT_NE(copy.view().data(), t.view().data()) << n;  // storage of its own
    InlineText moved(std::move(copy));
    EXPECT_EQ(moved.view(), want) << n;
    EXPECT_TRUE(copy.view().empty()) << n;  // NOLINT(bugprone-use-after-move)

    // Assigning over texts of the other storage kind.
    InlineText shortText("x"), longText(textOf(100, 'K'));
    shortText = t;
    longText = t;
    EXPECT_EQ(shortText.view(), want) << n;
    EXPECT_EQ(longText.view(), want) << n;
    InlineText target(textOf(n % 2 ? 3 : 90, 'z'));
    target = std::move(moved);
    EXPECT_EQ(target.view(), want) << n;
    target = static_cast<const InlineText&>(target);
    EXPECT_EQ(target.view(), want) << n;
  }
}

// A table keyed by inline texts is found by views of other storage, across
// growth and for keys longer than the inline limit.
TEST(InlineText, KeyedTableFindsByView) {
  InlineKeyMap<int> m;
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; ++i) keys.push_back(textOf(static_cast<size_t>(i % 120), 'a') + "\xFF" + std::to_string(i));
  for (int i = 0; i < 2000; ++i) m.emplace(InlineText(keys[static_cast<size_t>(i)]), i);
  for (int i = 0; i < 2000; ++i) {
    const std::string probe = keys[static_cast<size_t>(i)];
    auto it = m.find(std::string_view(probe));
    ASSERT_NE(it, m.end()) << i;
    EXPECT_EQ(it->second, i);
    EXPECT_EQ(it->first.view(), probe);
  }
  EXPECT_EQ(m.find(std::string_view("absent")), m.end());
  InlineKeyMap<int> copy = m;
  EXPECT_EQ(copy, m);
}

}  // namespace
}  // namespace qv
