// Reading a request with exact bounds on its header, and the framing HTTP/1.1
// requires of it.
#pragma once

#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>

namespace qv::http {

// Beast's parser with exact bounds: each header or trailer field's name and
// value, each chunk extension, and the header block as written in its plain
// form (request line, "name: value" lines, blank line) with the trailers
// counted in. Beast's own header limit, which counts differently, stays as a
// looser outer bound (it also covers blanks around values); its field store
// cannot hold a name or value of 64 KiB or more and would throw.
class RequestParser : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 public:
  // Largest name or value Beast's field store takes.
  static constexpr size_t kMaxField = 65532;
  // Room beyond the header limit given to Beast's own bound.
  static constexpr size_t kOuterSlack = 64 * 1024;

  // A parser for one request: a header block of at most `headerLimit` bytes,
  // each field's name or value at most `fieldLimit` (and kMaxField), a body
  // of at most `bodyLimit`.
  RequestParser(uint32_t headerLimit, uint64_t bodyLimit, size_t fieldLimit);

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  // A chunk extension is held whole in the connection's buffer: bounded like a field.
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  // True when the request line, the fields so far and the blank line exceed the limit.
  bool overLimit();

  size_t headerLimit_;
  size_t fieldLimit_;
  size_t fieldBytes_ = 0;
};

// The status a request's framing earns before its body is read, 0 when it is
// sound: one Host (always for HTTP/1.1), and a Transfer-Encoding only alone,
// without Content-Length, ending in "chunked" (400) with no coding before it
// (501: none is understood).
int framingStatus(const boost::beast::http::request<boost::beast::http::string_body>& req);

}  // namespace qv::http
