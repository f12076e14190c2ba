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
  router.Handle("/a", [](const http::Request&, http::Response& w) { w.body = "a"; });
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
    router.ServeHTTP(r, w);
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
    EXPECT_EQ(router.RunsInline(r), p != "/a") << p;
  }
  EXPECT_GT(redirected, 100);
}

TEST(Router, InlineFlagFollowsTheRegistration) {
  Router router;
  auto noop = [](const http::Request&, http::Response&) {};
  router.Handle("/quick", noop, true);
  router.Handle("/slow", noop);
  router.Handle("/again", noop, true);
  router.Handle("/again", noop);  // a later registration replaces the flag too
  auto req = [](std::string path) {
    http::Request r;
    r.method = "GET";
    r.path = r.target = path;
    return r;
  };
  EXPECT_TRUE(router.RunsInline(req("/quick")));
  EXPECT_FALSE(router.RunsInline(req("/slow")));
  EXPECT_FALSE(router.RunsInline(req("/again")));
  EXPECT_TRUE(router.RunsInline(req("/unknown")));  // a 404 needs nothing
}

}  // namespace
}  // namespace qv
