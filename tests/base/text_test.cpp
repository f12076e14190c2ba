#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

// Copies and moves of a text own their bytes: they read right after the
// bytes a borrowed text pointed at are overwritten.
TEST(Text, CopiesAndMovesOfABorrowedTextOwnTheirBytes) {
  std::string line = "GET /index.html";
  Text borrowed;
  borrowed.borrow(std::string_view(line).substr(4));
  ASSERT_EQ(borrowed.data(), line.data() + 4);

  Text copied(borrowed);
  Text assigned;
  assigned = borrowed;
  Text moveSource;
  moveSource.borrow(std::string_view(line).substr(4));
  Text moved(std::move(moveSource));
  line.assign(line.size(), 'x');

  for (const Text* t : {&copied, &assigned, &moved}) EXPECT_EQ(*t, "/index.html");
  EXPECT_EQ(borrowed, std::string(11, 'x'));  // the borrowed one reads the bytes as they are now
}

// Moving an owned text hands over its bytes; the source is left empty.
TEST(Text, MovingAnOwnedTextKeepsItsBytes) {
  Text a("a text long enough to be worth keeping");
  const char* bytes = a.data();
  Text b(std::move(a));
  EXPECT_EQ(b.data(), bytes);
  EXPECT_EQ(b, "a text long enough to be worth keeping");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  Text c;
  c = std::move(b);
  EXPECT_EQ(c.data(), bytes);
}

// Assignment copies, also from a piece of the text itself; clear and an
// empty text read as "".
TEST(Text, AssignmentClearAndComparison) {
  Text t("  padded value  ");
  t = t.view().substr(2, 12);
  EXPECT_EQ(t, "padded value");
  EXPECT_EQ(t.str(), std::string("padded value"));
  EXPECT_EQ(std::string("padded value"), t);
  EXPECT_FALSE(t == "padded");
  t = std::string("from a string");
  EXPECT_EQ(t, "from a string");
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.view(), "");
  EXPECT_NE(t.data(), nullptr);
  Text b;
  b.borrow(std::string_view());
  EXPECT_TRUE(b.empty());
  EXPECT_NE(b.data(), nullptr);
}

// A store reused for shorter contents keeps its address; longer ones move
// it. The room after the bytes reads as zeros, whatever was there before.
TEST(TextStore, ReuseGrowthAndRoom) {
  TextStore s;
  const std::string longLine(600, 'L');
  char* first = s.assign(longLine, 64);
  EXPECT_EQ(s.view(), longLine);
  char* second = s.assign("short", 64);
  EXPECT_EQ(second, first);
  EXPECT_EQ(s.view(), "short");
  for (size_t i = 0; i < 64; ++i) ASSERT_EQ(second[5 + i], '\0') << i;
  EXPECT_EQ(second[5 + 64], 'L');  // past the room: left over, never read
  char* third = s.assign(std::string(5000, 'x'));
  EXPECT_EQ(s.view().size(), 5000u);
  EXPECT_EQ(s.view().find_first_not_of('x'), std::string_view::npos);
  EXPECT_NE(third, nullptr);

  TextStore empty;
  EXPECT_EQ(empty.view(), "");
  EXPECT_FALSE(empty.holds("x"));
}

// A store that once held a long line gives its storage back once a line
// needs a quarter of it or less; up to kKeptStoreBytes it keeps what it has.
TEST(TextStore, GivesBackStorageOfALongLine) {
  struct Case {
    size_t first, next;
    size_t capacity;  // after `next`
  } cases[] = {
      {1 << 20, (1 << 18) + 1, 1 << 20},  // a quarter and one byte: kept
      {1 << 20, 1 << 18, 1 << 18},        // a quarter: given back
      {1 << 20, (1 << 18) - 1, 1 << 18},
      {1 << 20, 10, 256},
      {kKeptStoreBytes, 10, kKeptStoreBytes},  // never given back
      {2 * kKeptStoreBytes, 10, 256},
      {16 << 20, (16 << 20) - 1, 16 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.next));
    TextStore s;
    s.assign(std::string(c.first, 'L'));
    EXPECT_EQ(s.capacity(), c.first);
    const std::string next(c.next, 'n');
    s.assign(next);
    EXPECT_EQ(s.view(), next);
    EXPECT_EQ(s.capacity(), c.capacity);
  }
}

// holds is true exactly for non-empty texts inside the assigned bytes; a
// moved store keeps the address of its bytes.
TEST(TextStore, HoldsAndMove) {
  TextStore s;
  const std::string_view in = s.assign("0123456789", 16);
  const std::string_view bytes(in.data(), 10);
  EXPECT_TRUE(s.holds(bytes));
  EXPECT_TRUE(s.holds(bytes.substr(3, 4)));
  EXPECT_TRUE(s.holds(bytes.substr(9, 1)));
  EXPECT_FALSE(s.holds(std::string_view(bytes.data() + 8, 3)));  // runs into the room
  EXPECT_FALSE(s.holds(bytes.substr(4, 0)));
  const std::string elsewhere = "0123456789";
  EXPECT_FALSE(s.holds(elsewhere));

  TextStore moved(std::move(s));
  EXPECT_EQ(moved.view().data(), bytes.data());
  EXPECT_TRUE(moved.holds(bytes));
  EXPECT_EQ(s.view(), "");  // NOLINT(bugprone-use-after-move)
  TextStore assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.view(), "0123456789");
}

// rebase keeps a text borrowed, at the same place in the copy of its store;
// a text borrowed from elsewhere or owned is copied. transfer hands over
// either kind as it is.
TEST(Text, RebaseAndTransfer) {
  TextStore from;
  from.assign("key=value;other");
  TextStore to;
  to.assign(from.view());
  Text borrowed;
  borrowed.borrow(from.view().substr(4, 5));
  Text rebased;
  Text::rebase(rebased, borrowed, from, to);
  EXPECT_EQ(rebased, "value");
  EXPECT_EQ(rebased.data(), to.view().data() + 4);

  const std::string outside = "outside";
  Text foreign;
  foreign.borrow(outside);
  Text copied;
  Text::rebase(copied, foreign, from, to);
  EXPECT_EQ(copied, "outside");
  EXPECT_NE(copied.data(), outside.data());
  EXPECT_FALSE(to.holds(copied));

  Text owned("owned");
  Text::rebase(copied, owned, from, to);
  EXPECT_EQ(copied, "owned");
  EXPECT_NE(copied.data(), owned.data());

  Text taken;
  Text::transfer(taken, borrowed);
  EXPECT_EQ(taken.data(), from.view().data() + 4);
  EXPECT_TRUE(borrowed.empty());
  const char* ownedBytes = owned.data();
  Text::transfer(taken, owned);
  EXPECT_EQ(taken.data(), ownedBytes);
  EXPECT_TRUE(owned.empty());
}

}  // namespace
}  // namespace qv
