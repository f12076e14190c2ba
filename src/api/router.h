// Exact-path request routing.
#pragma once

#include <string>
#include <unordered_map>

#include "api/http_server.h"

namespace qv {

// Maps exact request paths to handlers. Paths not in clean form are
// redirected (301) to their clean form with the query kept; unknown paths get
// the plain-text 404. Built before serving and read-only afterwards.
class Router {
 public:
  // Registers `handler` for exactly `path`; a later registration of the same path replaces it.
  void Handle(std::string path, http::Handler handler);
  // Dispatches one request.
  void ServeHTTP(const http::Request& r, http::Response& w) const;

 private:
  std::unordered_map<std::string, http::Handler> routes_;
};

}  // namespace qv
