// Exact-path request routing.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "api/http_server.h"

namespace qv {

// Maps exact request paths to handlers and the methods each answers. Paths
// not in clean form are redirected (301) to their clean form with the query
// kept; unknown paths get the plain-text 404; a known path asked with a
// method it does not answer gets the 405 envelope. Built before serving and
// read-only afterwards.
class Router {
 public:
  // Registers `handler` for exactly `path` and the methods in `methods`,
  // compared exactly ("HEAD" is not implied by "GET", "get" is not "GET"); a
  // later registration of the same path replaces it. `inlineRun` marks a
  // handler that never waits (see http::InlineTest).
  void handle(std::vector<std::string> methods, std::string path, http::Handler handler, bool inlineRun = false);
  // Dispatches one request.
  void serveHTTP(const http::Request& r, http::Response& w) const;
  // True when the request would be answered without waiting: its route is
  // marked inline, or it gets a 400, a redirect or a 404 from the router
  // itself. A 405 follows the route's mark.
  bool runsInline(const http::Request& r) const;

 private:
  struct Route {
    std::vector<std::string> methods;
    http::Handler handler;
    bool runsInline = false;
  };
  std::unordered_map<std::string, Route> routes_;
};

}  // namespace qv
