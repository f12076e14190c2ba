// The dashboard page the agent serves itself: its files with their ETags.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/http_server.h"

namespace qv {

// One dashboard file ready to serve.
struct DashboardAsset {
  std::string_view name;         // file name; "index.html" is served as the folder itself
  std::string_view contentType;  // "text/html; charset=utf-8", ...
  std::string_view bytes;
  std::string etag;  // strong entity tag of the bytes, quotes included
};

// The dashboard's files, index first; computed once.
const std::vector<DashboardAsset>& dashboardAssets();

// True when an If-None-Match field value names `etag` (weakly compared, as
// HTTP asks for If-None-Match) or is "*".
bool etagMatches(std::string_view ifNoneMatch, std::string_view etag);

// Answers `asset`: 200 with its bytes, or 304 without them when the request's
// If-None-Match names its ETag. The browser keeps the file but asks again each
// time (no-cache), so a new build is seen at the next load.
void serveDashboardAsset(const DashboardAsset& asset, const http::Request& r, http::Response& w);

}  // namespace qv
