// Beast's string views and the standard library's, one as the other.
#pragma once

#include <boost/beast/core/string.hpp>
#include <string_view>

namespace qv::http {

// Beast's view of text as the standard library's.
inline std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// The standard library's view of text as Beast's.
inline boost::beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace qv::http
