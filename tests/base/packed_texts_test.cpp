#include "base/packed_texts.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

std::string textOf(size_t n, char seed) {
  std::string t;
  for (size_t i = 0; i < n; ++i) t.push_back(static_cast<char>(seed + i % 23));
  return t;
}

// Texts of every length the copy distinguishes, added until the pack has
// grown several times: each reads back exactly; a cleared pack is reused.
TEST(PackedTexts, TextsOfEveryLengthReadBackAcrossGrowth) {
  constexpr size_t kLengths = 71;
  PackedTexts<3 * kLengths> p;
  std::vector<std::string> kept;
  for (size_t round = 0; round < 3; ++round) {
    for (size_t n = 0; n < kLengths; ++n) {
      kept.push_back(textOf(n, static_cast<char>('a' + round)));
      p.add(kept.size() - 1, kept.back());
    }
  }
  ASSERT_EQ(p.count(), kept.size());
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(p[i], kept[i]) << i;
  p.clear();
  EXPECT_EQ(p.count(), 0u);
  p.add(0, "xyz");
  p.add(1, "");
  EXPECT_EQ(p[0], "xyz");
  EXPECT_EQ(p[1], "");
}

// A text joined from texts of the same pack is right even when the join
// moves the pack's bytes, and empty parts keep their separators.
TEST(PackedTexts, JoinedTextOfItsOwnTextsSurvivesGrowth) {
  PackedTexts<4> p;
  const std::string first(500, 'q');
  p.add(0, first);
  p.add(1, "key");
  p.add(2, "");
  const char* before = p.view().data();
  p.addJoined(3, {0, 2, 1}, '\xff');
  EXPECT_NE(p.view().data(), before);  // the join had to make room
  EXPECT_EQ(p[3], first + "\xff\xff" + "key");
  EXPECT_EQ(p[0], first);
  EXPECT_EQ(p[1], "key");
}

// A pack of one text keeps texts on both sides of the inline limit through
// copies, moves and assignments; a moved-from pack is empty.
TEST(PackedTexts, OneTextOfEveryLengthThroughCopiesAndMoves) {
  using One = PackedTexts<1, 48>;
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{47}, size_t{48}, size_t{49}, size_t{200}}) {
    const std::string want = textOf(n, 'a');
    One t(want);
    EXPECT_EQ(t.view(), want) << n;
    EXPECT_EQ(std::string_view(t), want) << n;
    One copy(t);
    EXPECT_EQ(copy.view(), want) << n;
    EXPECT_EQ(copy, t) << n;
    EXPECT_NE(copy.view().data(), t.view().data()) << n;  // storage of its own
    One moved(std::move(copy));
    EXPECT_EQ(moved.view(), want) << n;
    EXPECT_TRUE(copy.view().empty()) << n;  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(copy.count(), 0u) << n;       // NOLINT(bugprone-use-after-move)

    // Assigning over packs of the other storage kind.
    One shortText("x"), longText(textOf(100, 'K'));
    shortText = t;
    longText = t;
    EXPECT_EQ(shortText.view(), want) << n;
    EXPECT_EQ(longText.view(), want) << n;
    One target(textOf(n % 2 ? 3 : 90, 'z'));
    target = std::move(moved);
    EXPECT_EQ(target.view(), want) << n;
    target = static_cast<const One&>(target);
    EXPECT_EQ(target.view(), want) << n;
    EXPECT_NE(target, One(want + "!")) << n;
  }
}

// Packs of several texts compare by their texts, not only by their bytes.
TEST(PackedTexts, EqualWhenEveryTextIsEqual) {
  auto pack = [](std::string_view a, std::string_view b) {
    PackedTexts<2, 8> p;
    p.add(0, a);
    p.add(1, b);
    return p;
  };
  EXPECT_EQ(pack("ab", "cdefghijkl"), pack("ab", "cdefghijkl"));
  EXPECT_NE(pack("ab", "c"), pack("a", "bc"));
  EXPECT_NE(pack("ab", "c"), pack("ab", "d"));
  PackedTexts<2, 8> moved = pack("ab", "cdefghijkl");
  PackedTexts<2, 8> copy = moved;
  PackedTexts<2, 8> target = std::move(moved);
  EXPECT_EQ(target, copy);
  EXPECT_EQ(target[1], "cdefghijkl");
}

struct Record {
  std::string a, b, c;
};
constexpr std::array<std::string Record::*, 3> kRecordTexts = {&Record::a, &Record::b, &Record::c};

// A record's string members go in after other texts and come back out in
// member order, over whatever the target record held.
TEST(PackedTexts, MembersRoundTrip) {
  const Record in{"first", "", std::string(40, 'c')};
  PackedTexts<5> p;
  p.add(0, "before");
  p.addMembers(1, in, kRecordTexts);
  p.add(4, "after");
  Record out{"old a", "old b", std::string(100, 'x')};
  p.unpackMembers(1, out, kRecordTexts);
  EXPECT_EQ(out.a, in.a);
  EXPECT_EQ(out.b, in.b);
  EXPECT_EQ(out.c, in.c);
  EXPECT_EQ(p[0], "before");
  EXPECT_EQ(p[4], "after");
}

}  // namespace
}  // namespace qv
