#include "api/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/url.h"

namespace qv {
namespace {

// Every path of up to seven bytes over "/", "." and "a": the router redirects
// exactly the paths whose clean form differs, to that form, and dispatches the
// others unchanged.
TEST(Router, RedirectsExactlyThePathsThatAreNotClean) {
  Router router;
  router.handle({"GET"}, "/a", [](const http::Request&, http::Response& w) { w.body = "a"; });
  std::vector<std::string> paths = {""};
  for (size_t len = 1; len <= 7; ++len) {
    std::vector<std::string> longer;
    for (const auto& p : paths)
      if (p.size() == len - 1)
        for (char c : {'/', '.', 'a'}) longer.push_back(p + c);
    paths.insert(paths.end(), longer.begin(), longer.end());
  }
  int redirected = 0;
  for (const auto& p : paths) {
    if (p.empty() || p[0] != '/') continue;  // the server only passes rooted paths on
    http::Request r;
    r.method = "GET";
    r.target = p;
    r.path = p;
    http::Response w;
    router.serveHTTP(r, w);
    std::string clean = http::canonicalRequestPath(p);
    if (clean != p) {
      ++redirected;
      EXPECT_EQ(w.status, 301) << p;
      EXPECT_EQ(w.headers.get("Location"), http::escapePath(clean)) << p;
    } else {
      EXPECT_EQ(w.status, p == "/a" ? 200 : 404) << p;
    }
    // Only the registered route, not marked inline, needs the pool; the
    // router's own 301 and 404 answers do not.
    EXPECT_EQ(router.runsInline(r), p != "/a") << p;
  }
  EXPECT_GT(redirected, 100);
}

TEST(Router, InlineFlagFollowsTheRegistration) {
  Router router;
  auto noop = [](const http::Request&, http::Response&) {};
  router.handle({"GET"}, "/quick", noop, true);
  router.handle({"GET"}, "/slow", noop);
  router.handle({"GET"}, "/again", noop, true);
  router.handle({"GET"}, "/again", noop);  // a later registration replaces the flag too
  auto req = [](std::string path) {
    http::Request r;
    r.method = "GET";
    r.path = r.target = path;
    return r;
  };
  EXPECT_TRUE(router.runsInline(req("/quick")));
  EXPECT_FALSE(router.runsInline(req("/slow")));
  EXPECT_FALSE(router.runsInline(req("/again")));
  EXPECT_TRUE(router.runsInline(req("/unknown")));  // a 404 needs nothing
}

// The method column: a route answers exactly the methods it was registered
// with; any other method on its path gets the 405 envelope, with no Allow
// header and without running the handler. Unknown paths and paths not in
// clean form are answered before the method is looked at.
TEST(Router, RoutesAnswerOnlyTheirMethods) {
  Router router;
  std::vector<std::string> ran;
  auto route = [&ran](std::string name) {
    return [&ran, name](const http::Request& r, http::Response& w) {
      ran.push_back(r.method + " " + name);
      w.body = name;
    };
  };
  router.handle({"GET"}, "/get", route("get"));
  router.handle({"POST"}, "/post", route("post"));
  router.handle({"GET", "POST"}, "/both", route("both"));
  router.handle({"POST"}, "/again", route("first"));
  router.handle({"DELETE"}, "/again", route("again"));  // a later registration replaces the methods too

  constexpr char kRefused[] = "{\"error\":\"method not allowed\",\"ok\":false}\n";
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;  // "" where only the status and Location matter
    const char* location = "";
  };
  for (const auto& tc : std::vector<Case>{
           {"GET", "/get", 200, "get"},
           {"POST", "/get", 405, kRefused},
           {"HEAD", "/get", 405, kRefused},  // HEAD is not implied by GET
           {"get", "/get", 405, kRefused},   // methods compare exactly
           {"OPTIONS", "/get", 405, kRefused},
           {"POST", "/post", 200, "post"},
           {"GET", "/post", 405, kRefused},
           {"HEAD", "/post", 405, kRefused},
           {"GET", "/both", 200, "both"},
           {"POST", "/both", 200, "both"},
           {"PUT", "/both", 405, kRefused},
           {"HEAD", "/both", 405, kRefused},
           {"DELETE", "/again", 200, "again"},
           {"POST", "/again", 405, kRefused},
           {"GET", "/unknown", 404, "404 page not found\n"},
           {"POST", "/unknown", 404, "404 page not found\n"},
           {"HEAD", "/get/", 404, "404 page not found\n"},
           {"POST", "//get", 301, "", "/get"},
           {"PUT", "/x/../post", 301, "", "/post"},
       }) {
    const std::string what = std::string(tc.method) + " " + tc.path;
    http::Request r;
    r.method = tc.method;
    r.path = r.target = tc.path;
    http::Response w;
    ran.clear();
    router.serveHTTP(r, w);
    EXPECT_EQ(w.status, tc.status) << what;
    if (tc.status == 301) {
      EXPECT_EQ(w.headers.get("Location"), tc.location) << what;
    } else {
      EXPECT_EQ(w.body, tc.body) << what;
    }
    // Only an answered method runs its handler, once.
    EXPECT_EQ(ran.size(), tc.status == 200 ? 1u : 0u) << what;
    if (tc.status == 405) {
      ASSERT_EQ(w.headers.fields().size(), 1u) << what;  // nothing but the type: no Allow
      EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8") << what;
    }
  }
}

// A refused method does not change where the request is served: the route's
// mark decides, as for the methods it answers.
TEST(Router, RefusedMethodsFollowTheRouteInlineMark) {
  Router router;
  auto noop = [](const http::Request&, http::Response&) {};
  router.handle({"GET"}, "/quick", noop, true);
  router.handle({"POST"}, "/slow", noop);
  for (const char* method : {"GET", "POST", "HEAD", "PUT"}) {
    http::Request r;
    r.method = method;
    r.path = r.target = "/quick";
    EXPECT_TRUE(router.runsInline(r)) << method;
    r.path = r.target = "/slow";
    EXPECT_FALSE(router.runsInline(r)) << method;
  }
}

}  // namespace
}  // namespace qv
