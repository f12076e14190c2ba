/*
 * Serves the embedded dashboard files with entity tags made from their content, so that a browser
 * can revalidate instead of downloading again. The asset table is built on the first call and
 * shared by later requests. Serving sets the caching and policy headers, compares the request's
 * tags, then answers 304 or the bytes.
 */
#include "api/dashboard.h"

#include "api/embedded_files.h"
#include "base/sha256.h"
#include "base/strings.h"

namespace qv {

namespace {

std::string_view contentTypeOf(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

// The page loads only its own style and script and talks only to the agent.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace

const std::vector<DashboardAsset>& dashboardAssets() {
  static const std::vector<DashboardAsset> assets = [] {
    std::vector<DashboardAsset> out;
    for (const EmbeddedFile& f : dashboardFiles()) {
      // The tag is the first 32 hex digits of the SHA-256 between quotes, so it changes when the
      // bytes do.
      out.push_back({f.name, contentTypeOf(f.name), f.bytes, "\"" + sha256Hex(f.bytes).substr(0, 32) + "\""});
    }
    return out;
  }();
  return assets;
}

bool etagMatches(std::string_view ifNoneMatch, std::string_view etag) {
  // Weak comparison ignores the W/ mark on both sides: the list W/"a", "b" matches "a" as well as
  // W/"b".
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  while (!ifNoneMatch.empty()) {
    size_t comma = ifNoneMatch.find(',');
    std::string_view tag = trimSpace(ifNoneMatch.substr(0, comma));
    // With no comma left the rest becomes empty, which ends the loop after this last tag.
    ifNoneMatch = comma == std::string_view::npos ? std::string_view() : ifNoneMatch.substr(comma + 1);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (!tag.empty() && tag == etag) return true;
  }
  return false;
}

void serveDashboardAsset(const DashboardAsset& asset, const http::Request& r, http::Response& w) {
  // Set before the 304 branch, so both answers carry these headers.
  w.headers.set("ETag", asset.etag);
  w.headers.set("Cache-Control", "no-cache");
  w.headers.set("Content-Security-Policy", std::string(kContentSecurityPolicy));
  w.headers.set("Referrer-Policy", "no-referrer");
  bool matched = false;
  // The field may be repeated; a match in one of them is enough.
  for (const auto& [name, value] : r.headers.fields()) {
    if (equalFoldASCII(name, "If-None-Match") && etagMatches(value, asset.etag)) matched = true;
  }
  if (matched) {
    w.status = 304;
    w.body.clear();
    return;
  }
  w.headers.set("Content-Type", std::string(asset.contentType));
  w.body.assign(asset.bytes);
}

}  // namespace qv
