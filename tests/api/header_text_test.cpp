/*
 * Tests the small text helpers behind HTTP headers: finding "close" in a Connection value, writing
 * values without line breaks, the Date text and the status phrases. Each is called directly,
 * without a server.
 */
#include "api/header_text.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "api/http_server.h"

namespace qv {
namespace {

// The value is split at commas and each member is trimmed and compared whole, ignoring case;
// "closed" or "not-close" would pass a plain substring search.
TEST(HeaderText, CloseTokenIsAWholeListMember) {
  struct Case {
    const char* value;
    bool close;
  };
  for (const auto& tc : std::vector<Case>{
           {"close", true},
           {"Close", true},
           {" CLOSE\t", true},
           {"keep-alive, close", true},
           {"close,upgrade", true},
           {"upgrade , close , te", true},
           {"", false},
           {"keep-alive", false},
           {"closed", false},
           {"not-close", false},
           {"clo se", false},
           {",,", false},
       })
    EXPECT_EQ(http::hasCloseToken(tc.value), tc.close) << '"' << tc.value << '"';
}

// Each CR or LF becomes one space, so "\r\n" leaves two. Left in place, they would end the line
// and let the rest of the value pass as a header of its own.
TEST(HeaderText, ValuesCannotBreakTheHeaderBlock) {
  struct Case {
    const char* value;
    const char* written;
  };
  for (const auto& tc : std::vector<Case>{
           {"plain value", "plain value"},
           {"", ""},
           {"a\r\nSet-Cookie: x=1", "a  Set-Cookie: x=1"},
           {"\n", " "},
           {"bare\rcr", "bare cr"},
       }) {
    std::string out = "X: ";
    http::appendHeaderValue(out, tc.value);
    EXPECT_EQ(out, std::string("X: ") + tc.written) << tc.value;
  }
}

TEST(HeaderText, DateIsTheCurrentTimeInGMT) {
  const std::time_t before = std::time(nullptr);
  // The text has whole seconds only, so it is bracketed by two clock readings and not compared
  // with one.
  const std::string shown(http::httpDate());
  const std::time_t after = std::time(nullptr);
  std::tm tm{};
  // strptime returns null on a mismatch, otherwise the place where it stopped, which must be the
  // end of the text.
  const char* end = strptime(shown.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  ASSERT_NE(end, nullptr) << shown;
  EXPECT_EQ(*end, '\0') << shown;
  EXPECT_EQ(shown.size(), 29u) << shown;  // two-digit day, four-digit year
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  const std::time_t read = timegm(&tm);
  EXPECT_GE(read, before) << shown;
  EXPECT_LE(read, after) << shown;
}

// Codes without a phrase, such as 299 and 0, give an empty text.
TEST(HeaderText, StatusTextsOfTheCodesTheServerSends) {
  struct Case {
    int status;
    const char* text;
  };
  for (const auto& tc : std::vector<Case>{
           {200, "OK"},
           {301, "Moved Permanently"},
           {405, "Method Not Allowed"},
           {413, "Request Entity Too Large"},
           {431, "Request Header Fields Too Large"},
           {503, "Service Unavailable"},
           {299, ""},
           {0, ""},
       })
    EXPECT_EQ(http::statusText(tc.status), tc.text) << tc.status;
}

}  // namespace
}  // namespace qv
