// One read-only way to walk a decoded JSON value, whether it sits in the
// generic tree (JSONValue) or in a simdjson DOM document, so that a reader
// of outside input is written once for both.
#pragma once

#include <simdjson.h>

#include <array>
#include <cstddef>
#include <string_view>

#include "base/string_hash.h"
#include "ingest/json_tree.h"

namespace qv::jsonnodes {

// Wanted keys of one object, and for each the last member found with it.
template <typename Node, size_t K>
struct Picker {
  const std::array<std::string_view, K>& keys;
  std::array<Node, K> found{};
  void offer(std::string_view key, const Node& value) {
    for (size_t i = 0; i < K; ++i) {
      if (equalText(key, keys[i])) found[i] = value;
    }
  }
};

using Kind = JSONValue::Kind;

// A scalar's contents. `exactZero` is false when a DOM integer 0 may have
// been written "-0" (the DOM keeps no sign for integer zero).
struct Scalar {
  Kind kind = Kind::Null;
  std::string_view text;
  double number = 0;
  bool boolean = false;
  bool exactZero = true;
};

// A value of the generic tree; null stands for an absent value.
struct TreeNode {
  const JSONValue* v = nullptr;

  bool present() const { return v != nullptr; }
  Kind kind() const { return v ? v->kind : Kind::Null; }
  Scalar scalar() const {
    if (!v) return {};
    return Scalar{v->kind, v->text, v->number, v->boolean, true};
  }
  // The member with this key (the last one when repeated); absent unless an object.
  TreeNode member(std::string_view key) const {
    if (!v || !v->isObject()) return {};
    return {v->find(key)};
  }
  // The members with these keys (each the last one when repeated), read in
  // one pass; all absent unless an object.
  template <size_t K>
  std::array<TreeNode, K> members(const std::array<std::string_view, K>& keys) const {
    Picker<TreeNode, K> p{keys};
    if (v && v->isObject()) {
      for (const JSONMember& m : v->members) p.offer(m.key, TreeNode{&m.value});
    }
    return p.found;
  }
  // Calls f(TreeNode) for each element of an array until f returns false;
  // false when f did.
  template <typename F>
  bool eachItem(F&& f) const {
    if (!v || !v->isArray()) return true;
    for (const JSONValue& item : v->items) {
      if (!f(TreeNode{&item})) return false;
    }
    return true;
  }
};

// A value of a simdjson DOM document; `ok` false stands for an absent value.
struct DOMNode {
  simdjson::dom::element e;
  bool ok = false;

  bool present() const { return ok; }
  Kind kind() const {
    if (!ok) return Kind::Null;
    switch (e.type()) {
      case simdjson::dom::element_type::ARRAY: return Kind::Array;
      case simdjson::dom::element_type::OBJECT: return Kind::Object;
      case simdjson::dom::element_type::INT64:
      case simdjson::dom::element_type::UINT64:
      case simdjson::dom::element_type::DOUBLE: return Kind::Number;
      case simdjson::dom::element_type::STRING: return Kind::String;
      case simdjson::dom::element_type::BOOL: return Kind::Bool;
      case simdjson::dom::element_type::NULL_VALUE: return Kind::Null;
    }
    return Kind::Null;
  }
  Scalar scalar() const {
    Scalar s;
    s.kind = kind();
    switch (s.kind) {
      case Kind::String: s.text = e.get_string().value_unsafe(); break;
      case Kind::Bool: s.boolean = e.get_bool().value_unsafe(); break;
      case Kind::Number:
        s.number = e.get_double().value_unsafe();
        s.exactZero = !(s.number == 0 && e.type() != simdjson::dom::element_type::DOUBLE);
        break;
      default: break;
    }
    return s;
  }
  // As TreeNode::member.
  DOMNode member(std::string_view key) const { return members(std::array<std::string_view, 1>{key})[0]; }
  // As TreeNode::members.
  template <size_t K>
  std::array<DOMNode, K> members(const std::array<std::string_view, K>& keys) const {
    Picker<DOMNode, K> p{keys};
    simdjson::dom::object obj;
    if (!ok || e.get_object().get(obj)) return p.found;
    for (simdjson::dom::key_value_pair kv : obj) p.offer(kv.key, DOMNode{kv.value, true});
    return p.found;
  }
  // As TreeNode::eachItem.
  template <typename F>
  bool eachItem(F&& f) const {
    simdjson::dom::array arr;
    if (!ok || e.get_array().get(arr)) return true;
    for (simdjson::dom::element item : arr) {
      if (!f(DOMNode{item, true})) return false;
    }
    return true;
  }
};

}  // namespace qv::jsonnodes
