// Outbound HTTP GET over libcurl: deadlines, cancellation, redirects and a body cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// How one GET is bounded and what it reads.
struct HTTPGetOptions {
  // Total time limit for the whole exchange (connect, redirects, body);
  // zero or negative means none.
  std::chrono::milliseconds timeout{0};
  // Absolute deadline; the earlier of this and `timeout` applies.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  // Cancellation: the transfer is aborted soon after a stop is requested.
  std::stop_token stop{};
  // Bytes of the final body kept; the transfer ends once the cap is reached.
  // Zero reads no body at all (status only).
  size_t maxBody = std::numeric_limits<size_t>::max();
  // Redirects followed before giving up ("stopped after 10 redirects").
  int maxRedirects = 10;
  // Verify the peer's certificate and host name on https.
  bool verifyTLS = true;
};

// The final answer of a GET (after redirects).
struct HTTPResponse {
  int statusCode = 0;
  // Status line text, code and reason: "503 Service Unavailable".
  std::string status;
  // The body, at most `maxBody` bytes of it.
  std::string body;
  // True when the body was cut at `maxBody`.
  bool truncated = false;
  // The URL of the final answer.
  std::string finalURL;
};

// Sends a GET. Errors read like `Get "URL": connection refused ...`;
// a deadline gives `Get "URL": context deadline exceeded`, a stop request
// `Get "URL": context canceled`, a URL that cannot be used `parse "URL": ...`.
Result<HTTPResponse> httpGet(std::string_view url, const HTTPGetOptions& opts);

// Checks that `url` is an absolute http or https URL a request can be built for;
// the error is the one httpGet would return for it.
Error checkHTTPURL(std::string_view url);

// The standard reason phrase of an HTTP status code ("" when unknown).
std::string_view httpStatusText(int code);

}  // namespace qv
