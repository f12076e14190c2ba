// The response writers every API answer goes through.
#pragma once

#include <string>
#include <string_view>

#include "api/http_server.h"
#include "base/json.h"

namespace qv {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// Sets the JSON content type and writes `value` as the indented document; the
// status is left as it is (200). A value that cannot be encoded leaves the body empty.
template <typename T>
void writeJSON(http::Response& w, const T& value, size_t sizeHint = 0) {
  w.headers.set("Content-Type", std::string(kJSONContentType));
  w.body = json::encode(value, sizeHint);
}

// Answers `status` with the compact envelope {"error":message,"ok":false} and a newline.
void writeError(http::Response& w, int status, std::string_view message);

// Answers 200 with a plain-text body.
void writeText(http::Response& w, std::string_view body);

// The router's plain-text "404 page not found" answer.
void notFound(http::Response& w);

// The router's answer to a method its route does not take: the 405 envelope
// "method not allowed", without an Allow header.
void methodNotAllowed(http::Response& w);

// A redirect to `location` with `status`; GET and HEAD also get a short HTML body.
void redirect(const http::Request& r, http::Response& w, const std::string& location, int status);

}  // namespace qv
