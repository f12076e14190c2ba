/*
 * Bounds a request's header while Beast parses it, and judges the framing of the parsed result.
 * Beast calls the overrides: on_field_impl adds each field to fieldBytes_ and stops at the first
 * excess, and on_header_impl tests again at the header's end, which also covers a request without
 * fields. fieldBytes_ is never reset, so each request needs its own parser.
 */
#include "api/request_parser.h"

#include <algorithm>
#include <string_view>

#include "api/beast_view.h"
#include "base/strings.h"

namespace qv::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

RequestParser::RequestParser(uint32_t headerLimit, uint64_t bodyLimit, size_t fieldLimit)
    : headerLimit_(headerLimit), fieldLimit_(std::min(fieldLimit, kMaxField)) {
  // Added in 64 bits and capped, since a limit near UINT32_MAX would otherwise wrap to a tiny
  // bound.
  header_limit(static_cast<uint32_t>(std::min<uint64_t>(uint64_t{headerLimit} + kOuterSlack, UINT32_MAX)));
  body_limit(bodyLimit);
}

void RequestParser::on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                                  beast::error_code& ec) {
  fieldBytes_ += nameText.size() + value.size() + 4;  // ": " and CRLF
  if (nameText.size() > fieldLimit_ || value.size() > fieldLimit_ || overLimit()) {
    ec = bhttp::error::header_limit;
    return;
  }
  // An exception from the field store becomes a parse error, reported through ec like the other
  // limits.
  try {
    get().insert(name, nameText, value);
  } catch (...) {
    ec = bhttp::error::header_limit;
  }
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
  ec = extensions.size() > fieldLimit_ ? beast::error_code(bhttp::error::bad_chunk_extension) : beast::error_code();
}

void RequestParser::on_header_impl(beast::error_code& ec) {
  ec = overLimit() ? beast::error_code(bhttp::error::header_limit) : beast::error_code();
}

bool RequestParser::overLimit() {
  const size_t requestLine = get().method_string().size() + get().target().size() + 12;  // two SP, "HTTP/1.1", CRLF
  // The 2 is the blank line's CRLF: "GET /" without fields counts 3 + 1 + 12 + 2 = 18 bytes.
  return requestLine + fieldBytes_ + 2 > headerLimit_;
}

int framingStatus(const bhttp::request<bhttp::string_body>& req) {
  size_t hosts = 0, codings = 0;
  std::string_view coding;
  for (const auto& f : req) {
    if (f.name() == bhttp::field::host) ++hosts;
    if (f.name() == bhttp::field::transfer_encoding) {
      ++codings;
      coding = sv(f.value());
    }
  }
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return 400;
  if (codings == 0) return 0;
  if (codings > 1 || req.count(bhttp::field::content_length) > 0) return 400;
  // The last coding decides: "chunked, gzip" earns 400, "gzip, chunked" 501 and "chunked" alone 0.
  const size_t comma = coding.rfind(',');
  if (!equalFoldASCII(trimSpace(comma == std::string_view::npos ? coding : coding.substr(comma + 1)), "chunked"))
    return 400;
  return comma == std::string_view::npos ? 0 : 501;
}

}  // namespace qv::http
