/*
 * Dispatches requests by exact path. serveHTTP answers the target "*" itself, redirects a path
 * that is not clean, then looks the path up in routes_ and checks the method before it runs the
 * handler. runsInline reads the same map to tell whether the answer needs no waiting. Nothing
 * locks the map, so every handle call must come before serving starts.
 */
#include "api/router.h"

#include <algorithm>

#include "api/url.h"
#include "api/writers.h"

namespace qv {

namespace {

// True when `p` is already in the form canonicalRequestPath gives it: rooted,
// without empty, "." or ".." elements (a final slash is kept there too).
bool isCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.find("//") != std::string_view::npos || p.find("/./") != std::string_view::npos ||
      p.find("/../") != std::string_view::npos)
    return false;
  return !(p.ends_with("/.") || p.ends_with("/.."));
}

}  // namespace

void Router::handle(std::vector<std::string> methods, std::string path, http::Handler handler, bool inlineRun) {
  routes_[std::move(path)] = Route{std::move(methods), std::move(handler), inlineRun};
}

bool Router::runsInline(const http::Request& r) const {
  auto it = routes_.find(r.path);
  return it == routes_.end() || it->second.runsInline;
}

void Router::serveHTTP(const http::Request& r, http::Response& w) const {
  if (r.target == "*") {
    w.status = 400;
    w.headers.set("Connection", "close");
    writeText(w, "400 Bad Request");
    w.status = 400;
    return;
  }
  // The cheap test spares clean paths the rewriting; CONNECT goes straight to the lookup.
  if (r.method != "CONNECT" && !isCleanPath(r.path)) {
    std::string clean = http::canonicalRequestPath(r.path);
    // Redirecting only when the path really changes keeps a client from being sent to the same
    // path in a loop.
    if (clean != r.path) {
      std::string location = http::escapePath(clean);
      if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
      redirect(r, w, location, 301);
      return;
    }
  }
  auto it = routes_.find(r.path);
  if (it == routes_.end()) return notFound(w);
  const Route& route = it->second;
  if (std::find(route.methods.begin(), route.methods.end(), r.method) == route.methods.end())
    return methodNotAllowed(w);
  route.handler(r, w);
}

}  // namespace qv
