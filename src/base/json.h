// JSON output for every document of the API.
//
// Records declare their members once, next to the record, with a free function
// found by argument-dependent lookup:
//
//   struct LogStatus { std::string Path; int64_t Lines = 0; std::vector<std::string> Tags; };
//   constexpr auto jsonMembers(const LogStatus*) {
//     return std::tuple{json::member("path", &LogStatus::Path),
//                       json::member("lines", &LogStatus::Lines, json::Empty::Omit),
//                       json::member("tags", &LogStatus::Tags, json::Empty::Array)};
//   }
//
// The encoder writes members in declaration order under their keys. Each member
// carries its empty rule: `Omit` leaves an empty member out (empty text, zero
// number, false, empty list or map, absent optional); `Null` writes an empty
// list or map as null; `Array` writes it as [] (or {}); `Default` writes an
// empty list as null and an empty map as {}. Records themselves and times are
// never empty.
//
// Maps are written with keys in ascending byte order whatever the container.
// Strings escape <, > and & as \u003c, \u003e, \u0026, control characters as
// \n, \r, \t or \u00XX, U+2028 and U+2029 as \u2028 and \u2029, and invalid
// UTF-8 as U+FFFD. A NaN or infinite number makes the whole encoding fail.
// Custom shapes implement `void toJSON(json::Writer&, const T&)`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time.h"

namespace qv::json {

enum class Empty { Default, Omit, Null, Array };

// One declared member of a record: its JSON key, the member pointer and the empty rule.
template <typename C, typename M>
struct Member {
  std::string_view key;
  M C::*ptr;
  Empty empty;
};

// Declares a record member for the encoder.
template <typename C, typename M>
constexpr Member<C, M> member(std::string_view key, M C::*ptr, Empty empty = Empty::Default) {
  return {key, ptr, empty};
}

// Streaming writer with the API's layout: indented by two blanks (or compact),
// `{}` and `[]` for empty containers.
class Writer {
 public:
  explicit Writer(bool indent = true) : indent_(indent) {}
  // Room for a document of about `bytes` bytes, so that a large one is not
  // copied again and again as it grows.
  void reserve(size_t bytes) { out_.reserve(bytes); }

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The key of the next member; must be followed by exactly one value.
  void key(std::string_view k);

  void string(std::string_view s);
  void integer(int64_t v);
  void uinteger(uint64_t v);
  // Fails the whole document for NaN and infinities.
  void number(double v);
  void boolean(bool v);
  void null();
  void time(const Time& t);

  // True once a value could not be encoded.
  bool failed() const { return failed_; }
  void fail() { failed_ = true; }

  // The finished document; an indented document ends with a newline.
  // Empty when the encoding failed.
  std::string finish();

 private:
  void beforeValue();
  void newlineIndent();
  void close(char bracket);

  struct Level {
    bool object;
    bool empty;
  };
  bool indent_;
  bool failed_ = false;
  bool afterKey_ = false;
  std::vector<Level> stack_;
  std::string out_;
};

// Appends `s` as a JSON string literal with the agent's escaping.
void appendString(std::string& out, std::string_view s);

// ---- value encoding -------------------------------------------------------

template <typename T>
void write(Writer& w, const T& v);

template <typename T, typename = void>
struct HasMembers : std::false_type {};
template <typename T>
struct HasMembers<T, std::void_t<decltype(jsonMembers(static_cast<const T*>(nullptr)))>> : std::true_type {};

template <typename T, typename = void>
struct HasToJSON : std::false_type {};
template <typename T>
struct HasToJSON<T, std::void_t<decltype(toJSON(std::declval<Writer&>(), std::declval<const T&>()))>>
    : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T, typename = void>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<T, std::void_t<typename T::key_type, typename T::mapped_type>> : std::true_type {};

// True when `v` counts as empty for the Omit rule.
template <typename T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return v.empty();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return false;
  }
}

template <typename Map>
void writeMap(Writer& w, const Map& m) {
  w.beginObject();
  if constexpr (std::is_same_v<Map, std::map<std::string, typename Map::mapped_type>>) {
    for (const auto& [k, v] : m) {
      w.key(k);
      write(w, v);
    }
  } else if constexpr (!std::is_reference_v<decltype(*m.begin())>) {
    // Iteration yields entries by value (views into the map).
    std::vector<typename Map::value_type> entries(m.begin(), m.end());
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return std::string_view(a.first) < std::string_view(b.first);
    });
    for (const auto& e : entries) {
      w.key(e.first);
      write(w, e.second);
    }
  } else {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(m.size());
    for (const auto& e : m) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) {
      return std::string_view(a->first) < std::string_view(b->first);
    });
    for (auto* e : entries) {
      w.key(e->first);
      write(w, e->second);
    }
  }
  w.endObject();
}

template <typename T>
void writeMember(Writer& w, std::string_view key, const T& v, Empty rule) {
  if (rule == Empty::Omit && isEmptyValue(v)) return;
  w.key(key);
  if constexpr (IsVector<T>::value) {
    if (v.empty() && rule != Empty::Array) {
      w.null();
      return;
    }
  } else if constexpr (IsMap<T>::value) {
    if (v.empty() && rule == Empty::Null) {
      w.null();
      return;
    }
  }
  write(w, v);
}

template <typename T>
void writeRecord(Writer& w, const T& rec) {
  w.beginObject();
  std::apply([&](const auto&... m) { (writeMember(w, m.key, rec.*(m.ptr), m.empty), ...); },
             jsonMembers(static_cast<const T*>(nullptr)));
  w.endObject();
}

// Writes any supported value: text, numbers, booleans, times, optionals (null
// when absent), lists (null when empty), maps, shared pointers, declared
// records and types with a toJSON hook.
template <typename T>
void write(Writer& w, const T& v) {
  if constexpr (HasToJSON<T>::value) {
    toJSON(w, v);
  } else if constexpr (HasMembers<T>::value) {
    writeRecord(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.uinteger(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    w.time(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      write(w, *v);
    else
      w.null();
  } else if constexpr (IsVector<T>::value) {
    w.beginArray();
    for (const auto& e : v) write(w, e);
    w.endArray();
  } else if constexpr (IsMap<T>::value) {
    writeMap(w, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: declare jsonMembers or toJSON");
  }
}

// An indented document ending with a newline; empty when the value cannot be
// encoded. `sizeHint` reserves room for a document about that large.
template <typename T>
std::string encode(const T& v, size_t sizeHint = 0) {
  Writer w(true);
  w.reserve(sizeHint);
  write(w, v);
  return w.finish();
}

// A compact document without indentation or final newline; empty on failure.
template <typename T>
std::string encodeCompact(const T& v) {
  Writer w(false);
  write(w, v);
  return w.finish();
}

}  // namespace qv::json
