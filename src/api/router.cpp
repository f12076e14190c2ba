#include "api/router.h"

#include "api/url.h"
#include "api/writers.h"

namespace qv {

void Router::Handle(std::string path, http::Handler handler) { routes_[std::move(path)] = std::move(handler); }

void Router::ServeHTTP(const http::Request& r, http::Response& w) const {
  if (r.target == "*") {
    w.status = 400;
    w.headers.set("Connection", "close");
    writeText(w, "400 Bad Request");
    w.status = 400;
    return;
  }
  if (r.method != "CONNECT") {
    std::string clean = http::canonicalRequestPath(r.path);
    if (clean != r.path) {
      std::string location = http::escapePath(clean);
      if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
      redirect(r, w, location, 301);
      return;
    }
  }
  auto it = routes_.find(r.path);
  if (it == routes_.end()) return notFound(w);
  it->second(r, w);
}

}  // namespace qv
