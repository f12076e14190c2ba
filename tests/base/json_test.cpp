/*
 * Pins the exact bytes the JSON encoder writes for records, maps, lists, strings and numbers. A
 * struct takes part through a jsonMembers overload, which lists its keys, fields and rules for
 * empty values; the encoder picks it by type and recurses into nested records. The expected texts
 * are compared byte for byte, so a change in spacing, key order, escaping or number format shows
 * up as a failure here.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <unordered_map>

namespace qv {
namespace {

struct Inner {
  std::string Name;
  int64_t Count = 0;
};
// The pointer is unnamed and never read; its type alone selects the overload. The tuple's order is
// the key order in the output.
constexpr auto jsonMembers(const Inner*) {
  return std::tuple{json::member("name", &Inner::Name), json::member("count", &Inner::Count)};
}

struct Outer {
  std::string Title;
  std::string Note;
  int64_t Zero = 0;
  bool Flag = false;
  double Ratio = 0;
  // Three equally empty lists with different rules: no rule gives null, Empty::Array gives [], and
  // Empty::Omit drops the key.
  std::vector<std::string> NullList;
  std::vector<std::string> EmptyArray;
  std::vector<std::string> Omitted;
  std::map<std::string, int64_t> Counts;
  std::unordered_map<std::string, Inner> Items;
  Time At;
  std::optional<int64_t> Maybe;
};
constexpr auto jsonMembers(const Outer*) {
  return std::tuple{json::member("title", &Outer::Title),
                    json::member("note", &Outer::Note, json::Empty::Omit),
                    json::member("zero", &Outer::Zero, json::Empty::Omit),
                    json::member("flag", &Outer::Flag),
                    json::member("ratio", &Outer::Ratio),
                    json::member("null_list", &Outer::NullList),
                    json::member("empty_array", &Outer::EmptyArray, json::Empty::Array),
                    json::member("omitted", &Outer::Omitted, json::Empty::Omit),
                    json::member("counts", &Outer::Counts),
                    json::member("items", &Outer::Items),
                    json::member("at", &Outer::At),
                    json::member("maybe", &Outer::Maybe)};
}

TEST(JSON, RecordLayoutOrderAndEmptyRules) {
  Outer o;
  o.Title = "a<b>&c";
  o.Ratio = 0.25;
  o.Counts = {{"z", 1}, {"B", 2}, {"a", 3}};
  // Inserted as y, then x, into an unordered map, yet expected as x, y: the encoder has to sort
  // these keys itself.
  o.Items["y"] = Inner{"n", 2};
  o.Items["x"] = Inner{};
  o.At = Time::fromUnix(1765795844, 500000000);
  const char* want = R"({
  "title": "a\u003cb\u003e\u0026c",
  "flag": false,
  "ratio": 0.25,
  "null_list": null,
  "empty_array": [],
  "counts": {
    "B": 2,
    "a": 3,
    "z": 1
  },
  "items": {
    "x": {
      "name": "",
      "count": 0
    },
    "y": {
      "name": "n",
      "count": 2
    }
  },
  "at": "2025-12-15T10:50:44.5Z",
  "maybe": null
}
)";
  EXPECT_EQ(json::encode(o), want);
}

TEST(JSON, CompactAndEmptyContainers) {
  std::map<std::string, std::string> env{{"ok", "x"}, {"error", "boom"}};
  EXPECT_EQ(json::encodeCompact(env), R"({"error":"boom","ok":"x"})");
  EXPECT_EQ(json::encode(std::map<std::string, int>{}), "{}\n");
  // An empty list on its own is [], unlike an empty list member without a rule, which becomes
  // null.
  EXPECT_EQ(json::encode(std::vector<int>{}), "[]\n");
  EXPECT_EQ(json::encode(std::vector<int>{1, 2}), "[\n  1,\n  2\n]\n");
}

TEST(JSON, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  // Bytes that are not valid UTF-8, including a lead byte cut off at the end, become U+FFFD. One
  // literal is split after \xff because the b of "byte" would otherwise be read as another hex
  // digit.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xff" "byte", "\"bad\xEF\xBF\xBD" "byte\""},
      {"M\xC3\xBCnchen", "\"M\xC3\xBCnchen\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::appendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JSON, Numbers) {
  struct Case {
    double in;
    const char* want;
  };
  // Exponents start at 1e21 and below 1e-6: 1e20 is written out in full, and 1e-7 is not.
  const Case cases[] = {
      {0, "0"},           {1, "1"},         {-2.5, "-2.5"},   {0.1, "0.1"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"},   {1e20, "100000000000000000000"},
      {1e21, "1e+21"},    {123456789.125, "123456789.125"}, {1.5e-10, "1.5e-10"},
      {0.30000000000000004, "0.30000000000000004"},
      // Beyond 2^53 the shortest digits, not the binary value's every digit.
      {123456789012345678901.0, "123456789012345680000"}, {9007199254740993.0, "9007199254740992"},
      {-0.0, "-0"},       {5e-7, "5e-7"},   {999999999999999900000.0, "999999999999999900000"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::encodeCompact(c.in), c.want) << c.in;
  EXPECT_EQ(json::encodeCompact(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(json::encodeCompact(uint64_t{18446744073709551615ULL}), "18446744073709551615");
}

TEST(JSON, UnencodableNumberYieldsNoOutput) {
  // The leading 1 is encodable, so the empty result shows that no partial text is returned.
  std::vector<double> v{1, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(json::encode(v), "");
  EXPECT_EQ(json::encode(std::numeric_limits<double>::infinity()), "");
}

}  // namespace
}  // namespace qv
