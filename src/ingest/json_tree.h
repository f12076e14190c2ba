// A small generic JSON tree for lenient readers of outside input (the audit
// log): objects keep their members in input order, numbers are doubles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv {

struct JSONMember;

// One JSON value of any kind.
struct JSONValue {
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  // The decoded text of a string; for a number its literal as written.
  std::string text;
  std::vector<JSONValue> items;
  std::vector<JSONMember> members;

  bool isObject() const { return kind == Kind::Object; }
  bool isArray() const { return kind == Kind::Array; }

  // The member with exactly this key (the last one when repeated); nullptr when absent.
  const JSONValue* find(std::string_view key) const;
};

struct JSONMember {
  std::string key;
  JSONValue value;
};

// Deepest nesting of arrays and objects accepted by the reader.
inline constexpr int kJSONMaxDepth = 10000;

// Name of a value's kind as decoder messages use it: "object", "array",
// "string", "number", "bool" or "null".
std::string_view jsonKindName(JSONValue::Kind k);

// Decodes exactly one JSON value with only white space around it. Invalid
// UTF-8 and lone surrogate escapes inside strings become U+FFFD. Error texts
// are one line: "unexpected end of JSON input", "invalid character 'x' after
// object key", "exceeded max depth", and for a number beyond the double range
// "json: cannot unmarshal number 1e999 into value of type float64" (reported
// only when the text has no syntax error and `checkDoubleRange` is set).
Result<JSONValue> parseJSON(std::string_view text, bool checkDoubleRange = true);

// Checks that `text` is exactly one JSON value; the same syntax errors as parseJSON.
Error checkJSON(std::string_view text);

// Compact JSON rendering with object keys sorted by byte value (the last of
// repeated keys wins) and numbers in their shortest form.
std::string renderJSON(const JSONValue& v);

}  // namespace qv
