/*
 * Drives the path, query, limit and rollback-body parsers with tables of input and expected
 * output. Each table loop streams its input into the failure message, so a failing row names
 * itself. The tests share no state and need no running server, so their order does not matter.
 */
#include "api/url.h"

#include <gtest/gtest.h>

#include <limits>

#include "api/server.h"

namespace qv::http {
namespace {

TEST(URL, CleanPathFoldsSlashesDotsAndDotDots) {
  struct Case {
    const char* in;
    const char* want;
  };
  // In "/a/../../b" the first ".." removes "a" and the second is dropped at the root, giving "/b".
  // A relative path has no root to stop at, so "a/../.." keeps "..". Names such as "..." and "..a"
  // are ordinary.
  for (const auto& tc : std::vector<Case>{
           {"", "."},
           {"/", "/"},
           {"//", "/"},
           {"/a//b", "/a/b"},
           {"/a/./b", "/a/b"},
           {"/a/b/..", "/a"},
           {"/a/../../b", "/b"},
           {"/..", "/"},
           {"/a/b/", "/a/b"},
           {"a/../..", ".."},
           {"../a/..", ".."},
           {"a/./b/.", "a/b"},
           {"/.../x", "/.../x"},
           {"/..a/b", "/..a/b"},
       }) {
    EXPECT_EQ(cleanPath(tc.in), tc.want) << tc.in;
  }
}

TEST(URL, CanonicalRequestPathKeepsTrailingSlashAndRoots) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Unlike cleanPath, this keeps a trailing slash: "/a/.//" becomes "/a/", not "/a".
  for (const auto& tc : std::vector<Case>{
           {"", "/"},
           {"healthz", "/healthz"},
           {"/healthz/", "/healthz/"},
           {"//healthz", "/healthz"},
           {"/x/../healthz", "/healthz"},
           {"/a/.//", "/a/"},
           {"/../", "/"},
       }) {
    EXPECT_EQ(canonicalRequestPath(tc.in), tc.want) << tc.in;
  }
}

TEST(URL, UnescapeAndEscapePath) {
  EXPECT_EQ(unescapePath("/a%20b%2Fc+d").value(), "/a b/c+d");
  EXPECT_FALSE(unescapePath("/a%2"));
  EXPECT_FALSE(unescapePath("/a%g0"));
  EXPECT_FALSE(unescapePath("%"));
  // Escaping works on UTF-8 bytes, so the two-byte "ü" turns into %C3%BC.
  EXPECT_EQ(escapePath("/a b/ü?#\""), "/a%20b/%C3%BC%3F%23%22");
  EXPECT_EQ(escapePath("/ok-._~:@&=+$,;!'()*"), "/ok-._~:@&=+$,;!'()*");
}

TEST(URL, ParseQueryTakesFirstValueAndSkipsBadPairs) {
  auto q = parseQuery("limit=5&limit=9&method=GET&x=a+b%21&bad=%zz&semi=1;2&flag&=empty&&z=");
  EXPECT_EQ(q["limit"], "5");
  EXPECT_EQ(q["method"], "GET");
  EXPECT_EQ(q["x"], "a b!");
  EXPECT_EQ(q.count("bad"), 0u);
  EXPECT_EQ(q.count("semi"), 0u);
  // Counted before the lookup below, because operator[] would insert a missing key and hide its
  // absence.
  EXPECT_EQ(q.count("flag"), 1u);
  EXPECT_EQ(q["flag"], "");
  EXPECT_EQ(q[""], "empty");
  EXPECT_EQ(q.count("z"), 1u);
  EXPECT_EQ(queryValue("a=1&b=2&a=3", "a"), "1");
  EXPECT_EQ(queryValue("a=1", "missing"), "");
}

TEST(URL, ParseLimit) {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* in;
    int64_t want;
  };
  // Twenty digits overflow int64_t and clamp to the nearest limit, while a leading space or
  // trailing junk gives 0.
  for (const auto& tc : std::vector<Case>{
           {"", 0},
           {"abc", 0},
           {"5", 5},
           {"+7", 7},
           {"-3", -3},
           {" 5", 0},
           {"5x", 0},
           {"1.5", 0},
           {"+", 0},
           {"99999999999999999999", kMax},
           {"-99999999999999999999", kMin},
           {"9223372036854775807", kMax},
       }) {
    EXPECT_EQ(parseLimit(tc.in), tc.want) << tc.in;
  }
}

TEST(RollbackBody, NamesTheSnapshotOnlyForAStringMember) {
  struct Case {
    const char* body;
    const char* want;
  };
  // Only the first JSON value counts, so text after its closing brace is ignored. A brace inside a
  // string does not close the object, but an object left open yields "".
  for (const auto& tc : std::vector<Case>{
           {"", ""},
           {"{}", ""},
           {"not json", ""},
           {"{\"snapshot\": 5}", ""},
           {"{\"snapshot\": null}", ""},
           {"[\"generated-1\"]", ""},
           {"\"generated-1\"", ""},
           {"{\"snapshot\":\"generated-20261215T105044Z\"}", "generated-20261215T105044Z"},
           {" {\"other\":1,\"snapshot\":\"a\\u0062\"}\n", "ab"},
           {"{\"snapshot\":\"a\"}{\"snapshot\":\"b\"}", "a"},
           {"{\"snapshot\":\"a}\"} trailing", "a}"},
           {"{\"snapshot\":\"a\"", ""},
       }) {
    EXPECT_EQ(rollbackSnapshotFromBody(tc.body), tc.want) << tc.body;
  }
}

}  // namespace
}  // namespace qv::http
