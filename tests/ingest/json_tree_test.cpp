/*
 * Exercises the JSON reader through two entry points: parseJSON returns a value tree with an
 * error, checkJSON only the error. The tests fix the nesting limit, the shape of the tree, the
 * exact wording of syntax errors and the treatment of numbers outside the range of a double. Where
 * both functions get the same malformed text, they must report the same message.
 */
#include "ingest/json_tree.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// Builds arrays inside each other, so a depth of 3 gives [[[]]].
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJSON, DepthLimit) {
  EXPECT_TRUE(parseJSON(nested(kJSONMaxDepth)).error.ok());
  EXPECT_EQ(parseJSON(nested(kJSONMaxDepth + 1)).error.message(), "exceeded max depth");
  std::string objects;
  // The inclusive bound opens one object more than the limit allows. None is closed, so the depth
  // error must come before the one for an early end.
  for (int i = 0; i <= kJSONMaxDepth; ++i) objects += "{\"a\":";
  EXPECT_EQ(checkJSON(objects).message(), "exceeded max depth");
}

TEST(ParseJSON, TreeShape) {
  auto [v, err] = parseJSON(R"( {"a":[1,-2.5e1,"s",true,false,null,{}],"a":{"k":"v"},"":0} )");
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(v.isObject());
  // Both members named "a" stay in the tree; repeats are resolved only by find and renderJSON,
  // which use the last one.
  ASSERT_EQ(v.members.size(), 3u);
  const JSONValue* first = &v.members[0].value;
  ASSERT_TRUE(first->isArray());
  ASSERT_EQ(first->items.size(), 7u);
  EXPECT_EQ(first->items[1].number, -25);
  // The number's spelling is kept beside its value, so -2.5e1 is not rewritten as -25.
  EXPECT_EQ(first->items[1].text, "-2.5e1");
  EXPECT_EQ(first->items[2].text, "s");
  EXPECT_TRUE(first->items[3].boolean);
  EXPECT_EQ(first->items[5].kind, JSONValue::Kind::Null);
  // The last of repeated keys is found.
  const JSONValue* a = v.find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->isObject());
  EXPECT_NE(v.find(""), nullptr);
  EXPECT_EQ(v.find("A"), nullptr);
  // Rendering drops the earlier "a" and puts the empty key first, though it came last in the
  // input.
  EXPECT_EQ(renderJSON(v), R"({"":0,"a":{"k":"v"}})");
}

TEST(ParseJSON, SyntaxMessages) {
  // A text that stops inside a literal, as "fals" does, is an early end, while "falze" names the
  // wrong letter. A bad byte is shown as the character with that code: 0xEF appears as U+00EF,
  // which is C3 AF in UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1.}", "invalid character '}' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"[1e+x]", "invalid character 'x' in exponent of numeric literal"},
      {"fals", "unexpected end of JSON input"},
      {"falze", "invalid character 'z' in literal false (expecting 's')"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"\"\\u12G4\"", "invalid character 'G' in \\u hexadecimal character escape"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"[\x01]", "invalid character '\\x01' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(parseJSON(in).error.message(), want) << in;
    EXPECT_EQ(checkJSON(in).message(), want) << in;
  }
}

TEST(ParseJSON, DoubleRange) {
  EXPECT_EQ(parseJSON("[1e400]").error.message(), "json: cannot unmarshal number 1e400 into value of type float64");
  // A double ends near 1.8e308, so 1e400 is an error by default; passing false accepts it, and
  // checkJSON does not look at the range.
  EXPECT_TRUE(parseJSON("[1e400]", false).error.ok());
  EXPECT_TRUE(checkJSON("[1e400]").ok());
  // A syntax error later in the text is reported first.
  EXPECT_EQ(parseJSON("[1e400,]").error.message(), "invalid character ']' looking for beginning of value");
  // Too small a number is no error: it becomes zero.
  auto tiny = parseJSON("1e-400");
  ASSERT_TRUE(tiny.error.ok());
  EXPECT_EQ(tiny.value.number, 0);
}

}  // namespace
}  // namespace qv
