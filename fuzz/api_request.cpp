// Request-derived input of the API: request paths, query strings, the
// rollback body, the Host and Origin the acting routes' guard reads, and the
// If-None-Match the dashboard's files answer. Checks that the canonical path
// is stable, that a 304 comes only for a list naming the ETag, and that
// nothing crashes on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/dashboard.h"
#include "api/request_guard.h"
#include "api/server.h"
#include "api/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto path = qv::http::unescapePath(in)) {
    std::string canon = qv::http::canonicalRequestPath(*path);
    if (canon.empty() || canon[0] != '/') std::abort();
    if (qv::http::canonicalRequestPath(canon) != canon) std::abort();
    // The redirect target decodes back to the canonical path.
    auto back = qv::http::unescapePath(qv::http::escapePath(canon));
    if (!back || *back != canon) std::abort();
  }

  auto query = qv::http::parseQuery(in);
  for (const auto& [k, v] : query) (void)qv::http::parseLimit(v);
  (void)qv::http::queryValue(in, "snapshot");

  (void)qv::rollbackSnapshotFromBody(in);

  // Host up to the first newline, Origin after it; the target is the whole input.
  qv::http::Request r;
  r.method = "POST";
  r.target = std::string(in);
  const size_t nl = in.find('\n');
  r.headers.add("Host", std::string(in.substr(0, nl)));
  if (nl != std::string_view::npos) r.headers.add("Origin", std::string(in.substr(nl + 1)));
  for (bool loopback : {true, false}) {
    std::string why = qv::http::controlRequestRefusal(r, {"http", loopback});
    if (!why.empty() && why != "cross-origin request refused" &&
        why != "request for a host other than this machine refused")
      std::abort();
  }
  (void)qv::http::isLoopbackHost(in);

  // The input as If-None-Match: a match needs the tag itself or "*" in the list.
  const qv::DashboardAsset& asset = qv::dashboardAssets().front();
  qv::http::Request get;
  get.method = "GET";
  get.headers.add("If-None-Match", std::string(in));
  qv::http::Response w;
  qv::serveDashboardAsset(asset, get, w);
  const bool named = in.find(asset.etag) != std::string_view::npos || in.find('*') != std::string_view::npos;
  if (w.status == 304 && !named) std::abort();
  if (w.status != 304 && (w.status != 200 || w.body != asset.bytes)) std::abort();
  if (qv::etagMatches(in, asset.etag) != (w.status == 304)) std::abort();
  return 0;
}
