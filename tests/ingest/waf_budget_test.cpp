/*
 * Checks fitWAFEvent, which shrinks an event until its cost, as counted by wafEventBytes, is
 * within a budget. The budget is spent in a fixed order: the event's own texts and lists first,
 * then whole messages, then the raw line. A later part survives only if the earlier ones are
 * complete, and counters in the event say how much was left out. The helpers build sample events
 * and recount their bytes independently, so that kept and omitted amounts can be checked against
 * each other.
 */
#include "ingest/waf_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace qv {
namespace {

// The index goes into the rule id, data and target, so no two messages of an event are equal and a
// prefix comparison notices a wrong or reordered one.
RuleMessage message(int i) {
  RuleMessage m;
  m.RuleID = std::to_string(942100 + i);
  m.Message = "SQL Injection Attack Detected via libinjection";
  m.Severity = "critical";
  m.File = "/etc/modsecurity/crs/REQUEST-942-APPLICATION-ATTACK-SQLI.conf";
  m.Line = "46";
  m.Data = "Matched Data: s&sos found within ARGS:a" + std::to_string(i);
  m.Tags = {"attack-sqli", "paranoia-level/1"};
  m.Target = "ARGS:a" + std::to_string(i);
  return m;
}

WAFEvent event(int messages) {
  WAFEvent ev;
  ev.ID = "1761917000.123456";
  ev.Timestamp = "Fri Oct 31 13:23:20 2025";
  ev.ClientIP = "203.0.113.9";
  ev.Host = "shop.example";
  ev.Method = "POST";
  ev.URI = "/cart/checkout?id=1";
  ev.UserAgent = "curl/8.5.0";
  ev.Action = "blocked";
  ev.HTTPCode = 403;
  ev.Severities = {"critical"};
  ev.Categories = {"sqli", "anomaly"};
  for (int i = 0; i < messages; ++i) {
    ev.Messages.push_back(message(i));
    // Rule ids are also listed on the event itself and are paid for as texts, before any message.
    ev.RuleIDs.push_back(ev.Messages.back().RuleID);
  }
  ev.Raw = std::string(900, 'r');
  return ev;
}

// Counts the bytes that TextBytesOmitted accounts for. Messages and the raw line stay out because
// they have counters of their own.
size_t textBytes(const WAFEvent& ev) {
  size_t n = 0;
  for (const std::string* t : {&ev.ID, &ev.Timestamp, &ev.ClientIP, &ev.Method, &ev.Action, &ev.Host, &ev.URI,
                               &ev.UserAgent}) {
    n += t->size();
  }
  for (const auto* list : {&ev.Severities, &ev.Categories, &ev.RuleIDs}) {
    for (const std::string& s : *list) n += s.size();
  }
  return n;
}

// Measures one message by putting it alone in an empty event. This works because an event stripped
// of its texts, messages and raw line costs nothing, which the budget of 0 further down confirms.
size_t messageCost(const RuleMessage& m) {
  WAFEvent ev;
  ev.Messages = {m};
  return wafEventBytes(ev);
}

template <typename T>
bool isPrefix(const std::vector<T>& part, const std::vector<T>& whole) {
  // The size test must come first: std::equal reads as many elements from whole as part has.
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

TEST(FitWAFEvent, BudgetAroundTheWholeCost) {
  const WAFEvent whole = event(3);
  const size_t cost = wafEventBytes(whole);
  struct Case {
    size_t budget;
    bool rawKept;
  } cases[] = {{cost + 1, true}, {cost, true}, {cost - 1, false}};
  // The raw line is kept whole or not at all: one byte short of the cost, its 900 bytes all go.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    WAFEvent ev = whole;
    fitWAFEvent(ev, c.budget);
    if (c.rawKept) {
      EXPECT_EQ(ev, whole);
      EXPECT_EQ(json::encode(ev), json::encode(whole));
    } else {
      // Only the raw line, never shown, goes: the document stays the same.
      EXPECT_EQ(ev.Raw, "");
      EXPECT_EQ(ev.RawBytesOmitted, whole.Raw.size());
      EXPECT_EQ(json::encode(ev), json::encode(whole));
    }
  }
}

// Messages are kept whole while they fit, and the rest are counted out on
// top of those the line cut already left out.
TEST(FitWAFEvent, MessagesKeptWholeWhileTheyFit) {
  WAFEvent whole = event(5);
  // A count already present must be added to, not overwritten: keeping 3 of 5 messages gives 7 + 5
  // - 3 = 9.
  whole.MessagesOmitted = 7;
  WAFEvent noMessages = whole;
  noMessages.Messages.clear();
  noMessages.Raw.clear();
  // The cost of the texts alone, which is the point where the budget starts to pay for messages.
  const size_t base = wafEventBytes(noMessages);
  size_t upTo3 = base;
  for (size_t i = 0; i < 3; ++i) upTo3 += messageCost(whole.Messages[i]);
  struct Case {
    size_t budget;
    size_t kept;
  } cases[] = {{upTo3 - 1, 2}, {upTo3, 3}, {upTo3 + 1, 3}, {base, 0}, {base - 1, 0}};
  // One byte under the cost of three messages keeps two, since a message is not shortened to fit.
  // At base - 1 the texts themselves no longer fit, so no message can follow.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    WAFEvent ev = whole;
    fitWAFEvent(ev, c.budget);
    ASSERT_EQ(ev.Messages.size(), c.kept);
    EXPECT_TRUE(isPrefix(ev.Messages, whole.Messages));
    EXPECT_EQ(ev.MessagesOmitted, 7 + 5 - c.kept);
    EXPECT_EQ(ev.Raw, "");
    EXPECT_LE(wafEventBytes(ev), c.budget);
  }
}

// A message's matched target is charged like its other texts: a long one
// can leave the message out, never cut it.
TEST(FitWAFEvent, TargetCharged) {
  RuleMessage bare = message(0);
  bare.Target.clear();
  RuleMessage m = message(0);
  m.Target = "ARGS:" + std::string(1000, 'n');
  // The target costs one unit per byte, here 5 + 1000 = 1005 on top of the same message without
  // it.
  EXPECT_EQ(messageCost(m), messageCost(bare) + m.Target.size());
  WAFEvent whole;
  whole.Messages = {m};
  const size_t cost = wafEventBytes(whole);
  for (const size_t budget : {cost - 1, cost, cost + 1}) {
    SCOPED_TRACE(budget);
    WAFEvent ev = whole;
    fitWAFEvent(ev, budget);
    EXPECT_EQ(ev.Messages.size(), budget >= cost ? 1u : 0u);
    EXPECT_EQ(ev.MessagesOmitted, budget >= cost ? 0u : 1u);
    if (!ev.Messages.empty()) {
      EXPECT_EQ(ev.Messages[0].Target, m.Target);
    }
  }
}

TEST(FitWAFEvent, TextsCutAtCharacterBoundary) {
  WAFEvent whole;
  whole.ID = "abc";
  whole.URI = "/\xc3\xa9\xe2\x82\xac";  // "/", a 2-byte and a 3-byte character
  // ID takes 3 bytes first and URI gets the rest. With 5 bytes left, the three-byte character
  // would be split, so URI stops at 3 bytes and 2 stay unspent; with 2 left, just "/" fits.
  struct Case {
    size_t budget;
    std::string uri;
  } cases[] = {{3 + 6, "/\xc3\xa9\xe2\x82\xac"}, {3 + 5, "/\xc3\xa9"}, {3 + 4, "/\xc3\xa9"},
               {3 + 3, "/\xc3\xa9"},             {3 + 2, "/"},          {3 + 1, "/"},
               {3, ""},                          {2, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    WAFEvent ev = whole;
    fitWAFEvent(ev, c.budget);
    EXPECT_EQ(ev.URI, c.uri);
    EXPECT_EQ(ev.ID, c.budget >= 3 ? "abc" : "ab");
    // The omitted count follows what was really kept, not the budget: of 9 bytes, a budget of 8
    // keeps 6 and reports 3.
    EXPECT_EQ(ev.TextBytesOmitted, textBytes(whole) - textBytes(ev));
  }
}

// Whatever the budget, the copy fits it, every part kept is a prefix of the
// original's, and what was left out is said exactly.
TEST(FitWAFEvent, EveryBudgetUpToTheWholeCost) {
  WAFEvent whole = event(4);
  whole.URI.append(300, 'u');
  whole.Severities.push_back(std::string(50, 's'));
  const size_t cost = wafEventBytes(whole);
  // Starts at 0, where nothing with a cost may remain, and ends one past the cost, where nothing
  // may be lost.
  for (size_t budget = 0; budget <= cost + 1; ++budget) {
    SCOPED_TRACE(budget);
    WAFEvent ev = whole;
    fitWAFEvent(ev, budget);
    ASSERT_LE(wafEventBytes(ev), budget);
    // rfind from position 0 finds the kept text only at the very start, so this is a prefix test.
    EXPECT_EQ(whole.URI.rfind(ev.URI, 0), 0u);
    EXPECT_TRUE(isPrefix(ev.Severities, whole.Severities));
    EXPECT_TRUE(isPrefix(ev.Categories, whole.Categories));
    EXPECT_TRUE(isPrefix(ev.RuleIDs, whole.RuleIDs));
    EXPECT_TRUE(isPrefix(ev.Messages, whole.Messages));
    EXPECT_EQ(ev.TextBytesOmitted, textBytes(whole) - textBytes(ev));
    EXPECT_EQ(ev.MessagesOmitted, whole.Messages.size() - ev.Messages.size());
    // There is no partly kept raw line, so the count is either its full size or 0.
    EXPECT_EQ(ev.RawBytesOmitted, ev.Raw.empty() ? whole.Raw.size() : 0);
    EXPECT_EQ(ev.HTTPCode, whole.HTTPCode);
    // A later part is kept only when every earlier one was kept whole.
    if (!ev.UserAgent.empty()) {
      EXPECT_EQ(ev.URI, whole.URI);
    }
    if (!ev.Categories.empty()) {
      EXPECT_EQ(ev.Severities, whole.Severities);
    }
    if (!ev.Messages.empty()) {
      EXPECT_EQ(textBytes(ev), textBytes(whole));
    }
    if (!ev.Raw.empty()) {
      EXPECT_EQ(ev, whole);
    }
  }
}

// Storage left over from longer texts earlier in a reused event is given
// back, so that a copy's memory follows its kept bytes.
TEST(FitWAFEvent, SpareStorageGivenBack) {
  WAFEvent ev = event(2);
  // Reserving changes capacity and not content, so the event's cost is unaffected while its memory
  // is far larger.
  ev.URI.reserve(1 << 20);
  ev.Messages[0].Data.reserve(1 << 20);
  ev.Messages[1].Target.reserve(1 << 20);
  ev.Messages.reserve(10000);
  ev.Raw.assign(1 << 20, 'r');
  // The two messages and the texts fit in 4096 bytes, but the raw line of 1,048,576 bytes does not
  // and is dropped.
  fitWAFEvent(ev, 4096);
  EXPECT_EQ(ev.Messages.size(), 2u);
  // The bound leaves room for a string's built-in buffer and some rounding, yet is far below the
  // capacity reserved above.
  EXPECT_LE(ev.URI.capacity(), 2 * ev.URI.size() + 16);
  EXPECT_LE(ev.Messages[0].Data.capacity(), 2 * ev.Messages[0].Data.size() + 16);
  EXPECT_LE(ev.Messages[1].Target.capacity(), 2 * ev.Messages[1].Target.size() + 16);
  EXPECT_LE(ev.Messages.capacity(), 2 * ev.Messages.size() + 16);
  EXPECT_EQ(ev.RawBytesOmitted, size_t{1} << 20);
  // Clearing a string keeps its storage, so an empty Raw is not enough; its memory must be gone
  // too.
  EXPECT_LT(ev.Raw.capacity(), 64u);
}

}  // namespace
}  // namespace qv
