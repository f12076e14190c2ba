/*
 * Checks the dashboard's files and the routes that serve them: matching of If-None-Match, the
 * files' total size and independence from other hosts, and the answers below /quorvantil/ui/. The
 * route tests share a fixture that builds a complete server but calls its handler directly, so no
 * socket is involved.
 */
#include "api/dashboard.h"

#include <gtest/gtest.h>

#include <string>

#include "api/server.h"
#include "base/temp_dir.h"
#include "nginx/config_manager.h"
#include "telemetry/state.h"

namespace qv {
namespace {

TEST(Dashboard, ETagMatching) {
  const std::string etag = "\"abc\"";
  // A weak tag matches its strong form, "*" matches everything, and a list matches if one member
  // does. The quotes are part of a tag: bare abc fails, and in the last case the tag already ends
  // at the second quote.
  struct Case {
    const char* ifNoneMatch;
    bool matches;
  };
  for (const Case& c : {Case{"\"abc\"", true}, Case{"W/\"abc\"", true}, Case{"\"x\", \"abc\"", true},
                        Case{" \"x\" ,W/\"abc\" ", true}, Case{"*", true}, Case{"\"abcd\"", false},
                        Case{"abc", false}, Case{"", false}, Case{",,", false}, Case{"\"ab\"c\"", false}}) {
    EXPECT_EQ(etagMatches(c.ifNoneMatch, etag), c.matches) << c.ifNoneMatch;
  }
}

TEST(Dashboard, FilesAreSmallAndThePageLoadsEachOfThem) {
  const auto& assets = dashboardAssets();
  ASSERT_GE(assets.size(), 3u);
  // The page has to be the first entry, since the checks below read it through front().
  EXPECT_EQ(assets.front().name, "index.html");
  size_t total = 0;
  for (const DashboardAsset& a : assets) {
    total += a.bytes.size();
    EXPECT_FALSE(a.bytes.empty()) << a.name;
    EXPECT_EQ(a.etag.size(), 34u) << a.name;
    if (a.name != "index.html") {
      // The quotes are part of the search, so a name that is merely the tail of a longer one does
      // not count as loaded.
      EXPECT_NE(assets.front().bytes.find("\"" + std::string(a.name) + "\""), std::string_view::npos)
          << "index.html does not load " << a.name;
    }
    // Nothing is fetched from elsewhere: no absolute address in any file but
    // the SVG namespace's name.
    std::string text(a.bytes);
    // The namespace name is 26 characters long and contains "://", so it is cut from this copy
    // before the search; otherwise any file with an SVG in it would fail.
    for (size_t at; (at = text.find("http://www.w3.org/2000/svg")) != std::string::npos;) text.erase(at, 26);
    for (const char* pattern : {"://", "@import", "url("}) {
      EXPECT_EQ(text.find(pattern), std::string::npos) << a.name << " holds " << pattern;
    }
  }
  EXPECT_LT(total, 200u * 1024);
}

// Members are initialised in the order they are declared: cfg reads dir, and handler reads cfg, so
// they must stay in this order. Destruction runs the other way, which keeps the folder until the
// handler is gone.
struct DashboardRoutes : ::testing::Test {
  testing::TempDir dir;
  Config cfg = [this] {
    Config c = DefaultConfig();
    c.GeoIPEnabled = false;
    c.ExporterEnabled = false;
    c.HealthChecksEnabled = false;
    c.StateDir = (dir.path() / "state").string();
    c.SnapshotsDir = (dir.path() / "snapshots").string();
    c.GeneratedDir = (dir.path() / "generated").string();
    return c;
  }();
  http::Handler handler =
      NewServer(cfg, NewState(cfg), NewConfigManager(cfg), "0.7.0", "1.palvexd13").Handler();

  // An empty ifNoneMatch sends no such header at all, which makes it a plain first request.
  http::Response get(const std::string& path, const std::string& ifNoneMatch = "") {
    http::Request r;
    r.method = "GET";
    r.target = r.path = path;
    if (!ifNoneMatch.empty()) r.headers.add("If-None-Match", ifNoneMatch);
    http::Response w;
    handler(r, w);
    return w;
  }
};

TEST_F(DashboardRoutes, EachFileIsServedWithItsETagAndRevalidated) {
  for (const DashboardAsset& a : dashboardAssets()) {
    // The page is served at the folder's own address, so index.html becomes an empty name here.
    const std::string path = "/quorvantil/ui/" + (a.name == "index.html" ? std::string() : std::string(a.name));
    http::Response w = get(path);
    ASSERT_EQ(w.status, 200) << path;
    EXPECT_EQ(w.content(), a.bytes) << path;
    EXPECT_EQ(w.headers.get("Content-Type"), a.contentType) << path;
    EXPECT_EQ(w.headers.get("ETag"), a.etag) << path;
    // no-cache lets a browser keep the file but makes it ask again before each use; the ETag then
    // turns that into a short 304.
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-cache") << path;
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_NE(w.headers.get("Content-Security-Policy").find("default-src 'none'"), std::string::npos) << path;

    http::Response again = get(path, a.etag);
    EXPECT_EQ(again.status, 304) << path;
    EXPECT_TRUE(again.content().empty()) << path;
    EXPECT_EQ(again.headers.get("ETag"), a.etag) << path;
    EXPECT_EQ(get(path, "\"other\"").status, 200) << path;
  }
  EXPECT_EQ(dashboardAssets()[0].contentType, "text/html; charset=utf-8");
}

TEST_F(DashboardRoutes, FolderWithoutSlashRedirectsAndUnknownFilesAreNotFound) {
  // The page loads its files by bare name. Without the final slash a browser would look for them
  // one folder higher, so the redirect is needed.
  http::Response w = get("/quorvantil/ui");
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.headers.get("Location"), "/quorvantil/ui/");
  // The page has a single address: asking for index.html by name is a 404, not a second copy.
  for (const char* path : {"/quorvantil/ui/index.html", "/quorvantil/ui/missing.js", "/ui/", "/quorvantil/ui/x/"}) {
    EXPECT_EQ(get(path).status, 404) << path;
  }
}

}  // namespace
}  // namespace qv
