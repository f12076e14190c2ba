// URL pieces the API needs: path decoding and cleaning, query strings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv::http {

// Decodes %XX escapes in a request path ("+" stays "+"); nullopt on a bad escape.
std::optional<std::string> unescapePath(std::string_view s);

// Escapes a path for a Location header: keeps unreserved characters and
// "/;:@&=+$,!'()*", escapes everything else as %XX.
std::string escapePath(std::string_view s);

// The shortest equivalent of a slash-separated path: repeated slashes folded,
// "." removed, ".." resolved ("/" for an empty result); a rooted path stays rooted.
std::string cleanPath(std::string_view p);

// The form in which the router serves a request path: rooted, cleaned, with a
// trailing slash kept.
std::string canonicalRequestPath(std::string_view p);

// Decoded query parameters, first value of each key. Pairs with a bad escape
// or a semicolon are skipped; "+" decodes to a blank.
std::map<std::string, std::string> parseQuery(std::string_view rawQuery);

// The first value of `key` in `rawQuery`, "" when absent.
std::string queryValue(std::string_view rawQuery, std::string_view key);

}  // namespace qv::http

namespace qv::http {

// A `limit`-style parameter as a signed decimal integer: 0 when empty or
// malformed, the nearest extreme when beyond the 64-bit range.
int64_t parseLimit(std::string_view s);

}  // namespace qv::http
