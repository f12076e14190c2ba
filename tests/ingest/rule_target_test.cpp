/*
 * Checks how the name of the variable a rule matched is read out of the two texts of a rule
 * message, the match and the data. Helpers build both texts around a chosen variable, and a table
 * runs them through ruleTarget and ruleTargetOf, which must agree. The table fixes which text
 * takes precedence, where the name starts and ends, and which names count as a collection. A last
 * test repeats the reading with names of a mebibyte, where nothing may be cut.
 */
#include "ingest/rule_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// A match as ModSecurity v3 writes it for a rule with an operator.
std::string matchOf(const std::string& variable, const std::string& value = "v") {
  // Variable and value go in unescaped, so a case can place the delimiting phrases inside either
  // of them. The fixed parameter contains a backtick and quotes of its own, which the reader has
  // to get past.
  return "Matched \"Operator `Rx' with parameter `(?i)<script' against variable `" + variable + "' (Value: `" + value +
         "' )";
}

// A data text as the CRS writes it.
std::string dataOf(const std::string& variable, const std::string& value = "v") {
  // The reader takes the name from between "found within " and the next ": ", so a variable passed
  // here must not contain ": " if it is to come back whole.
  return "Matched Data: <script> found within " + variable + ": " + value;
}

TEST(RuleTarget, Cases) {
  // This text has no "against variable" phrase, so used as the match it sends the reader on to the
  // data.
  const std::string kLibinjection = "detected SQLi using libinjection.";
  struct Case {
    std::string name, match, data, want;
  };
  // A match with both its opening and closing phrase decides alone: "args:a" gives an empty target
  // even though the data names ARGS:b. If either phrase is lacking, the data is read. In the match
  // the name runs from the first opening phrase to the last closing one, so the value "x' (Value:
  // `y" after ARGS:q yields "ARGS:q' (Value: `x". In the data the first "found within " and the
  // first ": " after it count. A collection starts with an upper-case letter and ends at a colon
  // or the end of the name.
  const std::vector<Case> cases = {
      // Where the variable is read from.
      {"match", matchOf("ARGS:q"), "", "ARGS:q"},
      {"data when the match names none", kLibinjection, dataOf("ARGS:id", "1' OR '1'='1"), "ARGS:id"},
      {"both disagreeing: the match wins", matchOf("ARGS:a"), dataOf("ARGS:b"), "ARGS:a"},
      {"a match naming no target still wins", matchOf("args:a"), dataOf("ARGS:b"), ""},
      {"neither", kLibinjection, "Matched Data: s&sos", ""},
      {"both empty", "", "", ""},
      {"match without its closing quote", "Matched \"Operator `Rx' with parameter `x' against variable `ARGS:q", "",
       ""},
      {"match without its closing quote, then the data",
       "Matched \"Operator `Rx' with parameter `x' against variable `ARGS:q", dataOf("ARGS:p"), "ARGS:p"},
      {"closing quote without the value", "against variable `ARGS:q'", "", ""},
      {"closing quote only in the parameter", "Operator `Rx' with parameter `' (Value: `' against variable `ARGS:q",
       dataOf("ARGS:p"), "ARGS:p"},
      {"closing text in the parameter and after the variable",
       "Operator `Rx' with parameter `' (Value: `' against variable `ARGS:q' (Value: `v' )", "", "ARGS:q"},
      {"data without \": \"", "", "Matched Data: x found within ARGS:q", ""},
      {"data with \":\" but no space after it", "", "Matched Data: x found within ARGS:q:v", ""},
      {"data ending at \"found within \"", "", "Matched Data: x found within ", ""},
      {"data without \"found within \"", "", "ARGS:q: v", ""},
      {"data's first \"found within \"", "", "Matched Data: a found within ARGS:x found within y: v",
       "ARGS:x found within y"},
      {"data's first \": \" after it", "", "Matched Data: a: b found within ARGS:q: c: d", "ARGS:q"},
      {"data read as well without the Matched Data text", "", "found within REQUEST_URI: /x", "REQUEST_URI"},
      // Collections alone and with an element.
      {"TX variable", matchOf("TX:ANOMALY_SCORE", "5"), "", "TX:ANOMALY_SCORE"},
      {"REQUEST_METHOD", matchOf("REQUEST_METHOD", "DELETE"), "DELETE", "REQUEST_METHOD"},
      {"REQBODY_ERROR", matchOf("REQBODY_ERROR", "1"), "JSON parsing error: parse error: premature EOF\n",
       "REQBODY_ERROR"},
      {"RESPONSE_BODY in the data", "", dataOf("RESPONSE_BODY", "You have an error in your SQL syntax;"),
       "RESPONSE_BODY"},
      {"header", matchOf("REQUEST_HEADERS:User-Agent"), "", "REQUEST_HEADERS:User-Agent"},
      {"JSON body member", "", dataOf("ARGS:json.filter.note"), "ARGS:json.filter.note"},
      {"XML path", matchOf("XML:/*"), "", "XML:/*"},
      {"digits and underscores", matchOf("ARGS_POST2_X:a"), "", "ARGS_POST2_X:a"},
      {"empty element kept", matchOf("ARGS:"), "", "ARGS:"},
      // *_NAMES collections give the collection alone.
      {"ARGS_NAMES", matchOf("ARGS_NAMES:x"), "", "ARGS_NAMES"},
      {"ARGS_NAMES in the data", kLibinjection, dataOf("ARGS_NAMES:1' OR '1'='1", "1' OR '1'='1"), "ARGS_NAMES"},
      {"ARGS_GET_NAMES with a line break", matchOf("ARGS_GET_NAMES:a\r\nSet-Cookie: x"), "", "ARGS_GET_NAMES"},
      {"ARGS_POST_NAMES", matchOf("ARGS_POST_NAMES:p"), "", "ARGS_POST_NAMES"},
      {"REQUEST_HEADERS_NAMES", matchOf("REQUEST_HEADERS_NAMES:X-Forwarded-Host"), "", "REQUEST_HEADERS_NAMES"},
      {"REQUEST_COOKIES_NAMES", "", dataOf("REQUEST_COOKIES_NAMES:sid"), "REQUEST_COOKIES_NAMES"},
      {"FILES_NAMES", matchOf("FILES_NAMES:upload"), "", "FILES_NAMES"},
      {"a _NAMES collection alone", matchOf("ARGS_NAMES"), "", "ARGS_NAMES"},
      {"FILES_TMPNAMES is not a _NAMES collection", matchOf("FILES_TMPNAMES:f"), "", "FILES_TMPNAMES:f"},
      // Not a collection name.
      {"lower case", matchOf("args:q"), "", ""},
      {"mixed case", matchOf("Args:q"), "", ""},
      {"empty variable", matchOf(""), "", ""},
      {"empty collection", matchOf(":q"), "", ""},
      {"starts with an underscore", matchOf("_ARGS:q"), "", ""},
      {"starts with a digit", matchOf("9ARGS:q"), "", ""},
      {"space after the collection", matchOf("ARGS q"), "", ""},
      {"dot after the collection", matchOf("ARGS.q"), "", ""},
      {"leading space", matchOf(" ARGS:q"), "", ""},
      {"count sign", matchOf("&REQUEST_HEADERS:Host"), "", ""},
      {"non-ASCII in the collection", matchOf("ARGS\xc3\x84:q"), "", ""},
      // Element names kept byte for byte.
      {"quotes", matchOf("ARGS:it's \"q\""), "", "ARGS:it's \"q\""},
      {"backticks", matchOf("ARGS:a`b'"), "", "ARGS:a`b'"},
      {"spaces", matchOf("ARGS:a b "), "", "ARGS:a b "},
      {"colons", matchOf("ARGS:a:b: c"), "", "ARGS:a:b: c"},
      {"backslashes", matchOf("ARGS:a\\b\\"), "", "ARGS:a\\b\\"},
      {"newlines", matchOf("REQUEST_HEADERS:a\r\nb\n"), "", "REQUEST_HEADERS:a\r\nb\n"},
      {"NUL", matchOf(std::string("ARGS:a\0b", 8)), "", std::string("ARGS:a\0b", 8)},
      {"non-UTF-8", matchOf("ARGS:\xff\xfe\xc3"), "", "ARGS:\xff\xfe\xc3"},
      {"non-UTF-8 in the data", "", dataOf("ARGS:\xc3(\x80"), "ARGS:\xc3(\x80"},
      {"the closing text itself", matchOf("ARGS:a' (Value: `b"), "", "ARGS:a' (Value: `b"},
      // The closing text in the value as well: read to the last one, never
      // shorter than the name matched.
      {"the closing text in the value", matchOf("ARGS:q", "x' (Value: `y"), "", "ARGS:q' (Value: `x"},
      {"the opening text in the name", matchOf("ARGS:a against variable `ARGS:b"), "",
       "ARGS:a against variable `ARGS:b"},
  };
  for (const Case& c : cases) {
    // The table has one loop for its many rows, so the row's name is what identifies a failure.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ruleTarget(c.match, c.data), c.want);
    // The view lies inside the text it was read from.
    const std::string_view view = ruleTargetOf(c.match, c.data);
    EXPECT_EQ(view, c.want);
    // An empty view need not point into either text, so its position is checked for found names
    // alone.
    if (!view.empty()) {
      const auto inside = [&](std::string_view t) {
        // The end may equal the end of the text, because a view that reaches the last byte is
        // still inside.
        return view.data() >= t.data() && view.data() + view.size() <= t.data() + t.size();
      };
      // Either text is accepted here, since the value comparison above has already settled which
      // one was read.
      EXPECT_TRUE(inside(c.match) || inside(c.data));
    }
  }
}

// Names far longer than any a request usually holds are kept whole, from
// either text.
TEST(RuleTarget, LongNamesKeptWhole) {
  // The two sizes are one byte and 1,048,576 bytes, so a fixed limit or buffer anywhere between
  // them would show.
  for (const size_t n : {size_t{1}, size_t{1} << 20}) {
    SCOPED_TRACE(n);
    const std::string name = "ARGS:" + std::string(n, 'n');
    EXPECT_EQ(ruleTarget(matchOf(name, std::string(100, 'v')), ""), name);
    // Here the value is as long as the name, so neither part's length may affect where the name
    // ends.
    EXPECT_EQ(ruleTarget("detected XSS using libinjection.", dataOf(name, std::string(n, 'v'))), name);
    // A collection ending in _NAMES still drops its element, however long that element is.
    EXPECT_EQ(ruleTarget(matchOf("ARGS_NAMES:" + std::string(n, 'n')), ""), "ARGS_NAMES");
  }
}

}  // namespace
}  // namespace qv
