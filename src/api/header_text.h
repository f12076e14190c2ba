// Text of an answer's header block beyond the fields a handler sets: the Date
// value, field values that cannot break the block, the Connection "close" token.
// Headers and statusText, declared in http_server.h, are defined beside them.
#pragma once

#include <string>
#include <string_view>

namespace qv::http {

// The date as HTTP writes it: "Mon, 02 Jan 2006 15:04:05 GMT"; formatted
// once per second per thread.
std::string_view httpDate();

// Appends `v` to a header block with bare CR and LF turned into blanks, so no
// value can start a header line of its own.
void appendHeaderValue(std::string& out, std::string_view v);

// True when a Connection header value holds the token "close".
bool hasCloseToken(std::string_view v);

}  // namespace qv::http
