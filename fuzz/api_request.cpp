// Request-derived input of the API: request paths, query strings and the
// rollback body. Checks that the canonical path is stable and that nothing
// crashes on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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
  return 0;
}
