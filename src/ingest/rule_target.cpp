#include "ingest/rule_target.h"

namespace qv {

namespace {

// ModSecurity v3 writes a match as "Matched \"Operator `OP' with parameter
// `PARAM' against variable `KEY' (Value: `VALUE' )" (PARAM and VALUE cut to
// 200 and 100 bytes, VALUE with bytes outside printable ASCII as \xHH) and
// the CRS its data as "Matched Data: TX.0 found within KEY: VALUE". KEY is
// written as the request gave it. Where it holds the closing text itself the
// reading is ambiguous; the match's KEY is then taken to the last closing
// text, so that it never reads as a shorter name than the one matched.
constexpr std::string_view kMatchOpen = "against variable `";
constexpr std::string_view kMatchClose = "' (Value: `";
constexpr std::string_view kDataOpen = "found within ";
constexpr std::string_view kDataClose = ": ";
constexpr std::string_view kNamesSuffix = "_NAMES";

bool isCollectionByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// The target a variable name stands for; empty when it is none.
std::string_view asTarget(std::string_view v) {
  if (v.empty() || v[0] < 'A' || v[0] > 'Z') return {};
  size_t n = 1;
  while (n < v.size() && isCollectionByte(v[n])) ++n;
  if (n < v.size() && v[n] != ':') return {};
  const std::string_view collection = v.substr(0, n);
  if (collection.ends_with(kNamesSuffix)) return collection;
  return v;
}

}  // namespace

std::string_view ruleTargetOf(std::string_view match, std::string_view data) {
  if (const size_t open = match.find(kMatchOpen); open != std::string_view::npos) {
    const size_t from = open + kMatchOpen.size();
    const size_t close = match.rfind(kMatchClose);
    if (close != std::string_view::npos && close >= from) return asTarget(match.substr(from, close - from));
  }
  if (const size_t open = data.find(kDataOpen); open != std::string_view::npos) {
    const size_t from = open + kDataOpen.size();
    const size_t close = data.find(kDataClose, from);
    if (close != std::string_view::npos) return asTarget(data.substr(from, close - from));
  }
  return {};
}

std::string ruleTarget(std::string_view match, std::string_view data) { return std::string(ruleTargetOf(match, data)); }

}  // namespace qv
