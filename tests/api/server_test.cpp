/*
 * Runs the API server's whole route table in process, mostly without sockets. A fixture builds a
 * configuration below a temporary directory, a store and a config manager, and keeps the handler
 * made from them; call() turns a method and a target into a request and returns the response.
 * Handler and test share the same store and manager, so a test can change the store and read the
 * answer, or send a request and then check counters and snapshots. Tests that need traffic post a
 * replay first, which loads the fixture logs. One test serves the handler over real connections,
 * and a second fixture covers the WAF triage routes with a seeded store.
 */
#include "api/server.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "api/raw_client.h"
#include "api/url.h"
#include "api/writers.h"
#include "analytics/state_views.h"
#include "metrics/exposition.h"
#include "nginx/config_manager.h"
#include "telemetry/state.h"
#include "base/temp_dir.h"
#include "ingest/json_tree.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

using qv::testing::TempDir;

// The log paths lead to the fixture files and everything that gets written lies below dir. The
// directories are only named here, not created: some tests rely on the snapshots directory not
// existing yet, and one puts a plain file in its place.
Config testConfig(const fs::path& dir) {
  Config cfg = DefaultConfig();
  cfg.GeoIPEnabled = false;
  cfg.ExporterEnabled = false;
  cfg.HealthChecksEnabled = false;
  cfg.AccessLogPath = std::string(QV_FIXTURES_DIR) + "/real-access.jsonl";
  cfg.AuditLogPath = std::string(QV_FIXTURES_DIR) + "/real-audit.jsonl";
  cfg.StateDir = (dir / "state").string();
  cfg.SnapshotsDir = (dir / "snapshots").string();
  cfg.GeneratedDir = (dir / "generated").string();
  // Commands are argument lists. The program "true" exits with 0 and "false" with a non-zero
  // status, so with this configuration a test of the nginx configuration succeeds and a reload
  // fails. Tests that need a working reload have to replace ReloadCommand.
  cfg.TestCommand = {"true"};
  cfg.ReloadCommand = {"false"};
  cfg.NginxHealthURL = "http://127.0.0.1:1/healthz";
  return cfg;
}

// Builds a request from a target: the part before the first "?" is percent-decoded into the path,
// and the rest is kept raw as the query. "/a%20b//c" thus arrives with the path "/a b//c". A
// target that cannot be decoded gets an empty path. No Host or Origin is set, which the guard on
// POST routes accepts, as it does for scripts.
http::Response call(const http::Handler& h, const std::string& method, const std::string& target,
                    const std::string& body = "") {
  http::Request r;
  r.method = method;
  r.target = target;
  std::string_view t = target;
  size_t q = t.find('?');
  // Without a "?" q is npos, and substr(0, npos) takes the whole target.
  r.path = http::unescapePath(t.substr(0, q)).value_or("");
  if (q != std::string_view::npos) r.rawQuery = std::string(t.substr(q + 1));
  r.body = body;
  http::Response w;
  h(r, w);
  return w;
}

// The socket test also uses the length of this text as the expected Content-Length, so it has to
// be the exact body, final newline included.
const std::string kMethodNotAllowed = "{\"error\":\"method not allowed\",\"ok\":false}\n";

// Members are initialised in the order of their declaration, and each needs earlier ones: cfg
// takes the path of dir, the store and the manager take cfg, and the handler takes all three.
// Reordering them would read a member before it is built. Every test gets its own fixture, so
// counters start from zero.
struct ServerTest : ::testing::Test {
  TempDir dir;
  Config cfg = testConfig(dir.path());
  std::shared_ptr<State> state = NewState(cfg);
  std::shared_ptr<ConfigManager> manager = NewConfigManager(cfg);
  // The server object itself is not kept, only the handler taken from it, so that handler has to
  // hold whatever it needs.
  http::Handler handler = NewServer(cfg, state, manager, "0.7.0", "1.palvexd13").Handler();

  http::Response get(const std::string& target) { return call(handler, "GET", target); }
};

// Every route of the table with its one method.
const std::vector<std::pair<std::string, std::string>> kRoutes = {
    {"GET", "/healthz"},
    {"GET", "/readyz"},
    {"GET", "/metrics"},
    {"GET", "/quorvantil/api/v1/status"},
    {"GET", "/quorvantil/api/v1/nginx/status"},
    {"GET", "/quorvantil/api/v1/http/summary"},
    {"GET", "/quorvantil/api/v1/http/events"},
    {"GET", "/quorvantil/api/v1/http/top"},
    {"GET", "/quorvantil/api/v1/zones/http"},
    {"GET", "/quorvantil/api/v1/zones/location"},
    {"GET", "/quorvantil/api/v1/zones/policy"},
    {"GET", "/quorvantil/api/v1/tls/summary"},
    {"GET", "/quorvantil/api/v1/zones/upstream"},
    {"GET", "/quorvantil/api/v1/cache/summary"},
    {"GET", "/quorvantil/api/v1/waf/summary"},
    {"GET", "/quorvantil/api/v1/waf/events"},
    {"GET", "/quorvantil/api/v1/waf/top"},
    {"GET", "/quorvantil/api/v1/security/score"},
    {"GET", "/quorvantil/api/v1/timeline"},
    {"GET", "/quorvantil/api/v1/security/insights"},
    {"GET", "/quorvantil/api/v1/metrics/coverage"},
    {"GET", "/quorvantil/api/v1/geo/summary"},
    {"GET", "/quorvantil/api/v1/metrics/catalog"},
    {"GET", "/quorvantil/api/v1/telemetry/summary"},
    {"POST", "/quorvantil/api/v1/telemetry/replay"},
    {"GET", "/quorvantil/api/v1/logs/status"},
    {"GET", "/quorvantil/api/v1/diagnostics"},
    {"GET", "/quorvantil/api/v1/upstreams"},
    {"GET", "/quorvantil/api/v1/upstreams/health"},
    {"GET", "/quorvantil/api/v1/config/generated"},
    {"GET", "/quorvantil/api/v1/host"},
    {"POST", "/quorvantil/api/v1/config/test"},
    {"POST", "/quorvantil/api/v1/nginx/test"},
    {"POST", "/quorvantil/api/v1/config/reload"},
    {"POST", "/quorvantil/api/v1/nginx/reload"},
    {"POST", "/quorvantil/api/v1/config/rollback"},
    {"GET", "/quorvantil/api/v1/config/snapshots"},
    {"GET", "/quorvantil/api/v1/waf/triage"},
};

// Each route is tried with the six of these seven methods that are not its own. The lower-case
// names show that methods are compared exactly, so "get" is refused on a GET route.
TEST_F(ServerTest, EveryRouteRefusesOtherMethodsWithTheEnvelope) {
  for (const auto& [method, path] : kRoutes) {
    for (const char* other : {"GET", "POST", "HEAD", "PUT", "DELETE", "get", "post"}) {
      // Compares the text and not the pointers, because method is a std::string.
      if (other == method) continue;
      auto w = call(handler, other, path);
      EXPECT_EQ(w.status, 405) << other << " " << path;
      EXPECT_EQ(w.body, kMethodNotAllowed) << other << " " << path;
      EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
      EXPECT_FALSE(w.headers.has("Allow"));
    }
  }
  // A refused POST route triggers nothing.
  EXPECT_EQ(state->Snapshot("", "", cfg).Runtime.ConfigTests, 0u);
}

// Every route really runs here, the POST ones included, in table order and against one store. The
// status is only required not to be 404 or 405, because a route may rightly answer something else:
// /readyz says 503 while nginx has not been seen.
TEST_F(ServerTest, EveryRouteAnswersItsMethodWithSecurityHeaders) {
  for (const auto& [method, path] : kRoutes) {
    auto w = call(handler, method, path);
    EXPECT_NE(w.status, 404) << path;
    EXPECT_NE(w.status, 405) << path;
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-store") << path;
  }
}

// The first set of fields fails because Origin differs from Host. In the second both name
// evil.example:9443, so the origin matches and only the Host rule refuses. That rule holds for a
// listener on loopback, so the test relies on DefaultConfig listening there.
TEST_F(ServerTest, EveryPostRouteRefusesOtherSitesAndReadingRoutesDoNot) {
  // A browser's request from another site, and one through a name rebound to 127.0.0.1.
  const std::vector<std::pair<std::string, std::string>> foreign[] = {
      {{"Host", "127.0.0.1:9443"}, {"Origin", "http://evil.example"}},
      {{"Host", "evil.example:9443"}, {"Origin", "http://evil.example:9443"}},
  };
  for (const auto& [method, path] : kRoutes) {
    for (const auto& fields : foreign) {
      http::Request r;
      r.method = method;
      r.target = r.path = path;
      for (const auto& [n, v] : fields) r.headers.add(n, v);
      http::Response w;
      handler(r, w);
      if (method == "POST") {
        EXPECT_EQ(w.status, 403) << path;
        EXPECT_NE(w.body.find("\"ok\":false"), std::string::npos) << path;
        EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8") << path;
        // The refusal has to pass through the layer that adds the common headers as well, so that
        // no cache keeps it.
        EXPECT_EQ(w.headers.get("Cache-Control"), "no-store") << path;
      } else {
        EXPECT_NE(w.status, 403) << path;
        EXPECT_NE(w.status, 405) << path;
      }
    }
  }
  // Nothing ran: no test, reload, rollback or replay was counted.
  auto rt = state->Snapshot("", "", cfg).Runtime;
  // The counters are unsigned, so a sum of zero means that each of them is zero.
  EXPECT_EQ(rt.ConfigTests + rt.Reloads + rt.ReloadFailures + rt.Rollbacks + rt.RollbackFailures, 0u);
  // Nothing in the setup creates this directory, so finding it would mean that a change had begun.
  EXPECT_FALSE(fs::exists(cfg.SnapshotsDir));

  // The agent's own page may act.
  http::Request own;
  // Besides showing that the own page is accepted, this proves that the zero counters above came
  // from the refusals: the same counter moves to 1 as soon as a request gets through.
  own.method = "POST";
  own.target = own.path = "/quorvantil/api/v1/config/test";
  own.headers.add("Host", "localhost:9443");
  own.headers.add("Origin", "http://localhost:9443");
  http::Response w;
  handler(own, w);
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(state->Snapshot("", "", cfg).Runtime.ConfigTests, 1u);
}

// Only the TLS flag differs from the fixture's configuration, and the handler is called directly,
// so no certificate is involved. The flag decides which scheme an own origin must have. Store and
// manager are the fixture's, which lets the counter at the end show that one of the three requests
// ran.
TEST_F(ServerTest, OverTLSTheOwnPageActsWithItsHTTPSOrigin) {
  Config tlsCfg = cfg;
  tlsCfg.Web.TLSEnabled = true;
  const http::Handler tls = NewServer(tlsCfg, state, manager, "0.7.0", "1.palvexd13").Handler();
  struct Case {
    const char* origin;
    int status;
  };
  // The last case has the right scheme and name and differs only in its port, 443 against the 9443
  // of Host.
  for (const Case& c : {Case{"https://localhost:9443", 200}, Case{"http://localhost:9443", 403},
                        Case{"https://localhost:443", 403}}) {
    http::Request r;
    r.method = "POST";
    r.target = r.path = "/quorvantil/api/v1/config/test";
    r.headers.add("Host", "localhost:9443");
    r.headers.add("Origin", c.origin);
    http::Response w;
    tls(r, w);
    EXPECT_EQ(w.status, c.status) << c.origin << " " << w.body;
  }
  EXPECT_EQ(state->Snapshot("", "", cfg).Runtime.ConfigTests, 1u);
}

// These paths are all in clean form, so they get a 404 and no redirect. A trailing slash makes a
// different path, as in "/healthz/", letter case counts, and the probes and the metrics do not
// exist below the base path.
TEST_F(ServerTest, UnknownPathsGetThePlainNotFound) {
  for (const char* path : {"/", "/healthz/", "/api/v1/status", "/quorvantil/api/v1/status/", "/quorvantil",
                           "/quorvantil/metrics", "/HEALTHZ", "/quorvantil/healthz"}) {
    auto w = get(path);
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n") << path;
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
    // get() on a header cannot show that it was set twice, so the fields are counted: type,
    // nosniff and cache control make three, and a second nosniff would make four.
    ASSERT_EQ(w.headers.fields().size(), 3u) << "nosniff must not be doubled";
  }
}

// The path is cleaned in its decoded form and then escaped again, while the query is copied as
// sent. "/a%20b//c" becomes "/a b//c", then "/a b/c", and goes out as "/a%20b/c". A trailing slash
// survives, but "/healthz/." ends without one. The redirect comes before the route lookup, so
// "/nowhere//x/" is redirected although nothing is registered there.
TEST_F(ServerTest, UncleanPathsRedirectPermanentlyKeepingTheQuery) {
  struct Case {
    const char* target;
    const char* location;
  };
  for (const auto& tc : std::vector<Case>{
           {"//healthz", "/healthz"},
           {"/./healthz", "/healthz"},
           {"/quorvantil/api/v1/../v1/http/events?limit=3&x=%20", "/quorvantil/api/v1/http/events?limit=3&x=%20"},
           {"/nowhere//x/", "/nowhere/x/"},
           {"/a%20b//c", "/a%20b/c"},
           {"/healthz/.", "/healthz"},
           {"/x/..", "/"},
           {"/a/../healthz/", "/healthz/"},
       }) {
    auto w = get(tc.target);
    EXPECT_EQ(w.status, 301) << tc.target;
    EXPECT_EQ(w.headers.get("Location"), tc.location) << tc.target;
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
  }
}

// The steps build on each other: a fresh store is not ready, a reachable nginx makes it ready, a
// parse error takes that away and a reset brings it back. The success answers are plain text,
// whereas the 503 uses the JSON error envelope.
TEST_F(ServerTest, ProbesAnswerPlainTextAndReadinessFollowsHealth) {
  auto h = get("/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "ok\n");
  EXPECT_EQ(h.headers.get("Content-Type"), "text/plain; charset=utf-8");

  // Fresh store: nginx not yet seen.
  auto notReady = get("/readyz");
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.body, "{\"error\":\"degraded\",\"ok\":false}\n");

  NginxStubStatus up;
  up.Up = true;
  state->SetNginxStatus(up);
  auto ready = get("/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n");
  EXPECT_EQ(ready.headers.get("Content-Type"), "text/plain; charset=utf-8");

  // One bad access-log line makes it degraded until the telemetry is reset.
  state->RecordAccessParseError(Error::make("bad line"));
  EXPECT_EQ(get("/readyz").status, 503);
  // The reset clears the parse error but must keep the nginx status set above. If it dropped that
  // too, the answer would stay 503 as on the fresh store.
  state->ResetTelemetry(cfg);
  EXPECT_EQ(get("/readyz").status, 200);
}

// Endpoints() gives the handler together with a predicate that tells whether a request may be
// served directly on the I/O thread, where a wait would hold up the other work of that thread.
// "/quorvantil//api/v1/status" may, although the status route itself may not, because the answer
// is a redirect made by the router.
TEST_F(ServerTest, OnlyRoutesThatNeverWaitRunOnTheIOThread) {
  auto [h, runsInline] = NewServer(cfg, state, manager, "0.7.0", "1.palvexd13").Endpoints();
  // An assertion that ends the test, since everything below calls the predicate and an empty one
  // cannot be called.
  ASSERT_TRUE(runsInline);
  auto req = [](const std::string& path, const std::string& method = "GET") {
    http::Request r;
    r.method = method;
    r.target = path;
    r.path = path;
    return r;
  };
  // The liveness probe, the static documents and the router's own answers
  // need nothing but constants.
  for (const char* path : {"/healthz", "/quorvantil/api/v1/metrics/catalog", "/quorvantil/api/v1/metrics/coverage",
                           "/no/such/route", "/quorvantil//api/v1/status"})
    EXPECT_TRUE(runsInline(req(path))) << path;
  // Reads of the store, commands, replays, snapshot listings, the exposition
  // and the derived analytics keep the worker pool, whatever the method.
  for (const char* path : {"/readyz", "/quorvantil/api/v1/status", "/quorvantil/api/v1/http/events",
                           "/quorvantil/api/v1/waf/top", "/quorvantil/api/v1/host",
                           "/metrics", "/quorvantil/api/v1/config/reload", "/quorvantil/api/v1/nginx/reload",
                           "/quorvantil/api/v1/config/test", "/quorvantil/api/v1/nginx/test",
                           "/quorvantil/api/v1/config/rollback", "/quorvantil/api/v1/config/snapshots",
                           "/quorvantil/api/v1/telemetry/replay", "/quorvantil/api/v1/zones/http",
                           "/quorvantil/api/v1/security/insights"}) {
    EXPECT_FALSE(runsInline(req(path))) << path;
    EXPECT_FALSE(runsInline(req(path, "POST"))) << path;
  }
  // The handler of the pair is the same route table Handler() serves.
  EXPECT_EQ(call(h, "GET", "/healthz").body, "ok\n");
  EXPECT_EQ(call(h, "GET", "/quorvantil/api/v1/status").status, 200);
  EXPECT_EQ(call(h, "GET", "/no/such/route").status, 404);
  EXPECT_EQ(call(h, "GET", "/healthz/").status, 404);  // clean already: no redirect
  EXPECT_EQ(call(h, "GET", "/.well-known/x..y").status, 404);
  auto moved = call(h, "GET", "/quorvantil//api/v1/status?x=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers.get("Location"), "/quorvantil/api/v1/status?x=1");
}

// The configuration comes from YAML text here because the subject is what loading does to the base
// path: "ops/" becomes "/ops". The probes and the metrics stay at the root whatever the base path
// is.
TEST(ServerBasePath, NormalisedBasePathPrefixesOnlyTheAPIRoutes) {
  TempDir dir;
  auto [cfg, err] = LoadConfigText("server:\n  publicBasePath: ops/\n", "test.yaml");
  ASSERT_TRUE(err.ok()) << err.message();
  cfg.GeoIPEnabled = false;
  auto state = NewState(cfg);
  auto h = NewServer(cfg, state, NewConfigManager(cfg), "v", "b").Handler();
  EXPECT_EQ(call(h, "GET", "/ops/api/v1/status").status, 200);
  EXPECT_EQ(call(h, "GET", "/quorvantil/api/v1/status").status, 404);
  EXPECT_EQ(call(h, "GET", "/healthz").status, 200);
  EXPECT_EQ(call(h, "GET", "/ops/healthz").status, 404);
  EXPECT_EQ(call(h, "GET", "/ops/metrics").status, 404);
  // The diagnostics print the stored setting, which shows that the path was normalised in the
  // configuration and not just while the routes were registered.
  auto diag = call(h, "GET", "/ops/api/v1/diagnostics");
  EXPECT_NE(diag.body.find("\"PublicBasePath\": \"/ops\""), std::string::npos);
}

// The expected document is encoded from the same store with the version and build texts that the
// fixture gave the server, so the two differ at most in the uptime.
TEST_F(ServerTest, StatusDocumentIsTheStoresSnapshot) {
  auto w = get("/quorvantil/api/v1/status");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
  auto want = json::encode(state->Snapshot("0.7.0", "1.palvexd13", cfg));
  // Uptime may tick between the two snapshots; compare with it blanked out.
  auto blank = [](std::string s) {
    // The searched text is 11 characters long, so p + 11 is the first character of the value and
    // the next quote closes it. Key and value are erased up to that quote, in the same way on both
    // sides. A text without an uptime is returned unchanged.
    size_t p = s.find("\"uptime\": \"");
    if (p != std::string::npos) s.erase(p, s.find('"', p + 11) - p);
    return s;
  };
  EXPECT_EQ(blank(w.body), blank(want));
  EXPECT_EQ(w.body.back(), '\n');
}

// A missing limit, 0 and a text that is no number all give the same full list, so 0 does not mean
// "no events". The replay comes first because these comparisons would prove little on an empty
// store.
TEST_F(ServerTest, EventQueriesCountWhatTheyReturnAndTreatBadLimitsAsZero) {
  http::Response replay = call(handler, "POST", "/quorvantil/api/v1/telemetry/replay");
  ASSERT_EQ(replay.status, 200);

  auto all = get("/quorvantil/api/v1/http/events");
  auto abc = get("/quorvantil/api/v1/http/events?limit=abc");
  auto zero = get("/quorvantil/api/v1/http/events?limit=0");
  EXPECT_EQ(abc.body, zero.body);
  EXPECT_EQ(all.body, zero.body);
  auto events = state->AccessEvents(0, "", "", "");
  ASSERT_FALSE(events.empty());
  // The comma after the number matters: without it a count of 5 would also be found in a count of
  // 57.
  EXPECT_NE(all.body.find("\"count\": " + std::to_string(events.size()) + ",\n"), std::string::npos);

  // With a repeated parameter the first value counts: limit=3 wins over limit=9.
  auto three = get("/quorvantil/api/v1/http/events?limit=3&limit=9&method=GET");
  auto want3 = state->AccessEvents(3, "GET", "", "");
  ASSERT_EQ(want3.size(), 3u);
  // The expected body is put together from the list encoded on its own. Inside the document the
  // list sits one level deeper, so every line after its first needs two more spaces. The final
  // newline is removed beforehand, otherwise it would be indented as well and leave an extra line
  // before the closing brace.
  EXPECT_EQ(three.body, "{\n  \"count\": 3,\n  \"events\": " + [&] {
    std::string list = json::encode(want3);
    list.pop_back();  // final newline
    std::string indented;
    for (char c : list) {
      indented.push_back(c);
      if (c == '\n') indented += "  ";
    }
    return indented;
  }() + "\n}\n");

  auto blocked = get("/quorvantil/api/v1/waf/events?action=blocked&limit=5");
  // The store may hold fewer than five blocked events, so the count is taken from the store's own
  // answer and only bounded by the limit.
  auto wantBlocked = state->WAFEvents(5, "blocked", "", "");
  EXPECT_LE(wantBlocked.size(), 5u);
  EXPECT_NE(blocked.body.find("\"count\": " + std::to_string(wantBlocked.size()) + ","), std::string::npos);

  auto none = get("/quorvantil/api/v1/waf/events?rule_id=no-such-rule");
  // An empty selection is encoded as [] and not as null.
  EXPECT_EQ(none.body, "{\n  \"count\": 0,\n  \"events\": []\n}\n");
}

// Drops the lines that measure time since start, which tick between two scrapes.
std::string withoutUptime(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t e = text.find('\n', pos);
    // A last line without a newline runs to the end of the text; pos then becomes size + 1 and the
    // loop ends. Such a line gets a newline in the result, so a missing final newline makes no
    // difference to the comparison.
    if (e == std::string::npos) e = text.size();
    std::string line = text.substr(pos, e - pos);
    // Drops every line that contains the word, comment lines of the exposition included.
    if (line.find("uptime") == std::string::npos) out += line + "\n";
    pos = e + 1;
  }
  return out;
}

// The expected text is written by WritePrometheus from the same store, with the fixture's version
// and build texts. After the replay only the uptime lines can change between the two, so those are
// left out on both sides.
TEST_F(ServerTest, MetricsIsThePrometheusExpositionOfTheStore) {
  call(handler, "POST", "/quorvantil/api/v1/telemetry/replay");
  auto w = get("/metrics");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  std::string want;
  WritePrometheus(want, "0.7.0", "1.palvexd13", state->Metrics());
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(withoutUptime(w.content()), withoutUptime(want));
}

// Each body is compared with the view computed directly from the store. That works because nothing
// changes the store between the request and the direct call; an event recorded in between would
// make the two differ.
TEST_F(ServerTest, AnalyticsRoutesAnswerTheStoreViews) {
  call(handler, "POST", "/quorvantil/api/v1/telemetry/replay");
  EXPECT_EQ(get("/quorvantil/api/v1/zones/http").body, json::encode(analytics::HTTPZones(*state)));
  EXPECT_EQ(get("/quorvantil/api/v1/zones/location").body, json::encode(analytics::LocationZones(*state)));
  EXPECT_EQ(get("/quorvantil/api/v1/zones/policy").body, json::encode(analytics::PolicyZones(*state)));
  EXPECT_EQ(get("/quorvantil/api/v1/zones/upstream").body, json::encode(analytics::UpstreamTraffic(*state)));
  EXPECT_EQ(get("/quorvantil/api/v1/cache/summary").body, json::encode(analytics::CacheSummary(*state)));
  EXPECT_EQ(get("/quorvantil/api/v1/tls/summary").body, json::encode(analytics::TLSSummary(*state)));
  EXPECT_EQ(get("/quorvantil/api/v1/security/insights").body, json::encode(analytics::SecurityInsights(*state)));
  EXPECT_EQ(get("/quorvantil/api/v1/security/score").body, json::encode(state->RiskSummary()));
  auto zones = analytics::HTTPZones(*state);
  // Guards the comparisons above from passing merely because both sides are empty.
  EXPECT_GT(zones.Count, 0);
  auto catalog = get("/quorvantil/api/v1/metrics/catalog");
  // rfind with position 0 can match only at the start, so it tests for a prefix.
  EXPECT_EQ(catalog.body.rfind("{\n  \"families\": {\n", 0), 0u);
}

// The requests already in the timeline are summed first, so the test holds whatever the store
// contained and expects exactly one more. The recorded event has status 502 and has to show up
// under "5xx".
TEST_F(ServerTest, TimelineHoldsTheLastHourOfWhatWasRecorded) {
  const uint64_t before = [&] {
    uint64_t n = 0;
    for (const auto& p : state->TimelinePoints()) n += p.Requests;
    return n;
  }();
  AccessEvent e;
  e.Status = 502;
  e.RequestTime = 0.2;
  state->RecordAccess(e);
  const auto doc = parseJSON(get("/quorvantil/api/v1/timeline").body).value;
  ASSERT_TRUE(doc.isObject());
  EXPECT_EQ(doc.find("interval_seconds")->number, 10);
  const JSONValue* points = doc.find("points");
  ASSERT_TRUE(points && points->kind == JSONValue::Kind::Array);
  ASSERT_EQ(points->items.size(), Timeline::kPoints);
  double requests = 0, c5xx = 0, prevStart = 0;
  for (const JSONValue& p : points->items) {
    requests += p.find("requests")->number;
    c5xx += p.find("status")->find("5xx")->number;
    ASSERT_TRUE(p.find("request_time") && p.find("waf_blocked") && p.find("upstream_failures"));
    // Starts are RFC 3339 texts, 10 s apart, oldest first.
    const auto parsed = parseRFC3339(p.find("start")->text);
    ASSERT_TRUE(parsed.has_value());
    // For starts on whole seconds this conversion is exact. A second is a multiple of 512 ns, and
    // doubles near 1.7e18, today's time in nanoseconds, lie 256 apart. That is why the difference
    // can be compared with 10 without a tolerance.
    const double start = static_cast<double>(parsed->unixNano()) / 1e9;
    // prevStart is 0 only before the first point, which has no predecessor to compare with.
    if (prevStart != 0) {
      EXPECT_EQ(start - prevStart, 10);
    }
    prevStart = start;
  }
  EXPECT_EQ(requests, static_cast<double>(before + 1));
  EXPECT_GE(c5xx, 1);
}

// The bound is inclusive: asking since the start of the third-newest point gives three points,
// that one among them. A time before the window gives all points, and a future one an empty list
// with status 200. A text that is no time, the empty one included, is a 400 that names the
// parameter.
TEST_F(ServerTest, TimelineSinceGivesTheNewerPointsOnly) {
  const auto full = parseJSON(get("/quorvantil/api/v1/timeline").body).value;
  const auto& points = full.find("points")->items;
  ASSERT_EQ(points.size(), Timeline::kPoints);
  const std::string from = points[Timeline::kPoints - 3].find("start")->text;
  struct Case {
    std::string since;
    int status;
    size_t points;  // the newest this many
  };
  // 3600'000'000'000 nanoseconds are 3600 seconds, one hour ahead and so later than any point's
  // start.
  const std::string future = formatRFC3339(addNanos(now(), 3600'000'000'000));
  for (const Case& c : {Case{from, 200, 3}, Case{points[0].find("start")->text, 200, Timeline::kPoints},
                        Case{"1970-01-01T00:00:00Z", 200, Timeline::kPoints}, Case{future, 200, 0},
                        Case{"yesterday", 400, 0}, Case{"", 400, 0}}) {
    auto w = get("/quorvantil/api/v1/timeline?since=" + c.since);
    ASSERT_EQ(w.status, c.status) << c.since << " " << w.body;
    if (c.status != 200) {
      EXPECT_NE(w.body.find("since"), std::string::npos);
      continue;
    }
    const auto doc = parseJSON(w.body).value;
    const auto& got = doc.find("points")->items;
    ASSERT_EQ(got.size(), c.points) << c.since;
    for (size_t i = 0; i < got.size(); ++i) {
      // Lines the answer up with the end of the full list: with three points returned, the first
      // is compared with points[kPoints - 3].
      EXPECT_EQ(got[i].find("start")->text, points[points.size() - got.size() + i].find("start")->text);
    }
  }
}

// Cutting the list must not change what it reports: "count" stays the number of all entries, and
// the kept ones are the first of the full list in the same order. A limit of zero, a negative one,
// one that is no number and one too large for an integer all count as no limit.
TEST_F(ServerTest, ZoneRoutesKeepTheirBusiestUpToALimitAndCountAll) {
  call(handler, "POST", "/quorvantil/api/v1/telemetry/replay");
  // An entry's name, requests and median time.
  auto brief = [](const JSONValue& z) {
    // Zone entries and upstream entries use different keys for the name and the times, so
    // whichever is present is taken.
    const JSONValue* name = z.find("zone") ? z.find("zone") : z.find("upstream");
    const JSONValue* times = z.find("request_time_seconds") ? z.find("request_time_seconds")
                                                            : z.find("response_time_seconds");
    return name->text + " " + z.find("requests")->text + " " + times->find("p50")->text;
  };
  for (const char* route : {"zones/http", "zones/location", "zones/policy", "zones/upstream"}) {
    const std::string base = std::string("/quorvantil/api/v1/") + route;
    const auto full = parseJSON(get(base).body).value;
    const char* list = std::string_view(route) == "zones/upstream" ? "upstreams" : "zones";
    const auto& all = full.find(list)->items;
    // Two entries are needed because of the limit all.size() - 1 below. With a single entry that
    // would be 0, which means no limit, and the expected size would not hold.
    ASSERT_GE(all.size(), 2u) << route;
    EXPECT_EQ(full.find("count")->number, static_cast<double>(all.size()));
    for (const char* limit : {"0", "-3", "x", "", "99999999999999999999"}) {
      EXPECT_EQ(get(base + "?limit=" + limit).body, get(base).body) << route << " limit " << limit;
    }
    // With n entries these are 1, n - 1, n and n + 1, so both sides of the boundary are covered,
    // and a limit above n must return n entries.
    for (size_t limit : {size_t{1}, all.size() - 1, all.size(), all.size() + 1}) {
      const auto doc = parseJSON(get(base + "?limit=" + std::to_string(limit)).body).value;
      EXPECT_EQ(doc.find("count")->number, static_cast<double>(all.size())) << route;
      const auto& kept = doc.find(list)->items;
      ASSERT_EQ(kept.size(), std::min(limit, all.size())) << route;
      for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(brief(kept[i]), brief(all[i])) << route << " " << i;
      }
    }
  }
}

// The field is echoed as received, not as the store understood it. Without one the echo is empty,
// although the list still has the entries the store gives for an empty field.
TEST_F(ServerTest, TopListsEchoTheFieldAsSent) {
  call(handler, "POST", "/quorvantil/api/v1/telemetry/replay");
  auto noField = get("/quorvantil/api/v1/http/top");
  EXPECT_NE(noField.body.find("\"field\": \"\""), std::string::npos);
  auto items = state->TopHTTP("", 0);
  ASSERT_FALSE(items.empty());
  EXPECT_NE(noField.body.find("\"key\": \"" + items[0].Key + "\""), std::string::npos);

  auto odd = get("/quorvantil/api/v1/waf/top?field=%3Cweird%3E&limit=2");
  EXPECT_NE(odd.body.find("\"field\": \"\\u003cweird\\u003e\""), std::string::npos);
}

// Whole bodies are compared, because the empty forms differ between routes and clients see the
// difference: an object without members, an empty array, and null for the snapshots. A snapshots
// directory that does not exist is an empty listing with status 200, not an error.
TEST_F(ServerTest, AssembledDocumentsBeforeAnyObserverPass) {
  EXPECT_EQ(get("/quorvantil/api/v1/logs/status").body, "{}\n");
  auto up = get("/quorvantil/api/v1/upstreams");
  EXPECT_EQ(up.body, "{\n  \"count\": 0,\n  \"upstreams\": []\n}\n");
  EXPECT_EQ(get("/quorvantil/api/v1/upstreams/health").body, up.body);
  auto snaps = get("/quorvantil/api/v1/config/snapshots");
  EXPECT_EQ(snaps.status, 200);
  EXPECT_EQ(snaps.body, "{\n  \"count\": 0,\n  \"snapshots\": null\n}\n");
}

// Both paths have to return identical bytes, so a change to the one document has to reach both
// routes.
TEST_F(ServerTest, UpstreamRoutesShareOneDocument) {
  UpstreamInventory inv;
  inv.Name = "app";
  inv.Path = "/etc/quorvantil/upstreams.d/app.yaml";
  state->SetUpstreams({inv});
  auto a = get("/quorvantil/api/v1/upstreams");
  EXPECT_EQ(a.body, get("/quorvantil/api/v1/upstreams/health").body);
  EXPECT_NE(a.body.find("\"count\": 1"), std::string::npos);
  EXPECT_NE(a.body.find("\"app\""), std::string::npos);
}

// The expected list is in alphabetical order, and comparing the whole vector catches an added,
// missing or moved member.
TEST_F(ServerTest, TelemetrySummaryHasTheTenMembersInKeyOrder) {
  auto w = get("/quorvantil/api/v1/telemetry/summary");
  ASSERT_EQ(w.status, 200);
  std::vector<std::string> keys;
  size_t pos = 0;
  // Finds top-level keys by their indentation. Members of nested objects are indented further, so
  // a space follows the two matched ones instead of the quote. The match is four characters long,
  // newline, two spaces and quote, which puts the key at pos + 4.
  while ((pos = w.body.find("\n  \"", pos)) != std::string::npos) {
    size_t start = pos + 4;
    size_t end = w.body.find('"', start);
    keys.push_back(w.body.substr(start, end - start));
    pos = end;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"exporter", "generated", "geo", "host", "http", "log_files", "logs",
                                            "nginx", "upstreams", "waf"}));
}

// The fragments fix the order and depth as well as the values: the document starts with the build,
// and the version is followed directly by the closing brace. An argument of TestCommand sits three
// levels deep and so has six spaces.
TEST_F(ServerTest, DiagnosticsCarryVersionBuildSettingsAndStatus) {
  auto w = get("/quorvantil/api/v1/diagnostics");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.body.rfind("{\n  \"build\": \"1.palvexd13\",\n  \"config\": {\n    \"ConfigPath\": ", 0), 0u);
  EXPECT_NE(w.body.find("\"PublicBasePath\": \"/quorvantil\""), std::string::npos);
  EXPECT_NE(w.body.find("\"TestCommand\": [\n      \"true\"\n    ]"), std::string::npos);
  EXPECT_NE(w.body.find("\n  \"status\": {\n    \"product\": "), std::string::npos);
  EXPECT_NE(w.body.find("\n  \"version\": \"0.7.0\"\n}\n"), std::string::npos);
}

// Only the exact text "false" keeps the earlier events, so a second replay then doubles the total.
// Every other value resets first, among them "0", "no" and "FALSE". The first round of the loop
// starts from the doubled total and has to come back to one replay's worth.
TEST_F(ServerTest, ReplayResetsUnlessAskedNotTo) {
  auto first = call(handler, "POST", "/quorvantil/api/v1/telemetry/replay");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body.rfind("{\n  \"replay\": {\n    \"access_path\": ", 0), 0u);
  EXPECT_NE(first.body.find("\n  \"status\": {"), std::string::npos);
  const uint64_t once = state->HTTPSummary().TotalEvents;
  ASSERT_GT(once, 0u);

  call(handler, "POST", "/quorvantil/api/v1/telemetry/replay?reset=false");
  EXPECT_EQ(state->HTTPSummary().TotalEvents, 2 * once);

  for (const char* q : {"", "?reset=", "?reset=0", "?reset=no", "?reset=FALSE"}) {
    call(handler, "POST", std::string("/quorvantil/api/v1/telemetry/replay") + q);
    EXPECT_EQ(state->HTTPSummary().TotalEvents, once) << q;
  }
}

// The HTTP status tells that the request was handled, and the "ok" member how the action ended, so
// the failed reload is a 200 too. Both test paths run the same action and share one counter, hence
// the 2.
TEST_F(ServerTest, ControlRoutesCountOutcomesAndAnswer200) {
  auto t1 = call(handler, "POST", "/quorvantil/api/v1/config/test");
  auto t2 = call(handler, "POST", "/quorvantil/api/v1/nginx/test");
  EXPECT_EQ(t1.status, 200);
  EXPECT_EQ(t1.body, t2.body);
  EXPECT_NE(t1.body.find("\"ok\": true"), std::string::npos);
  EXPECT_EQ(state->Snapshot("", "", cfg).Runtime.ConfigTests, 2u);

  // The reload needs generated files to take a snapshot of, and nothing in the fixture has created
  // the directory so far.
  fs::create_directories(cfg.GeneratedDir);
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before the reload reads it.
  std::ofstream(fs::path(cfg.GeneratedDir) / "site.conf") << "server {}\n";
  auto reload = call(handler, "POST", "/quorvantil/api/v1/nginx/reload");
  EXPECT_EQ(reload.status, 200);
  EXPECT_NE(reload.body.find("\"ok\": false"), std::string::npos);
  auto counters = state->Snapshot("", "", cfg).Runtime;
  EXPECT_EQ(counters.ReloadFailures, 1u);
  EXPECT_EQ(counters.Reloads, 0u);

  // The failed reload left a snapshot behind; it is listed and can be named.
  auto list = manager->ListSnapshots();
  ASSERT_TRUE(list.error.ok());
  // Ends the test if the listing is empty, as the first entry is used from here on.
  ASSERT_EQ(list.value.size(), 1u);
  auto snaps = get("/quorvantil/api/v1/config/snapshots");
  EXPECT_NE(snaps.body.find("\"count\": 1"), std::string::npos);
  EXPECT_NE(snaps.body.find(list.value[0].Name), std::string::npos);

  // The query parameter wins over the body: the body names a snapshot that
  // does not exist, yet the rollback goes to the one in the query.
  auto byQuery = call(handler, "POST", "/quorvantil/api/v1/config/rollback?snapshot=" + list.value[0].Name,
                      "{\"snapshot\":\"generated-nope\"}");
  EXPECT_EQ(byQuery.status, 200);
  EXPECT_NE(byQuery.body.find(list.value[0].Name), std::string::npos);
  EXPECT_EQ(byQuery.body.find("generated-nope"), std::string::npos);
  auto byBody = call(handler, "POST", "/quorvantil/api/v1/config/rollback", "{\"snapshot\":\"generated-nope\"}");
  EXPECT_NE(byBody.body.find("generated-nope"), std::string::npos);
  EXPECT_NE(byBody.body.find("\"ok\": false"), std::string::npos);
  counters = state->Snapshot("", "", cfg).Runtime;
  // Only the sum is fixed. The rollback to the real snapshot may fail as well, since the
  // configured reload command does, but each of the two attempts has to be counted once.
  EXPECT_EQ(counters.Rollbacks + counters.RollbackFailures, 2u);
}

TEST_F(ServerTest, SnapshotListingFailureIsA500Envelope) {
  // A file where the snapshots directory should be cannot be listed.
  std::ofstream(cfg.SnapshotsDir) << "not a directory";
  auto w = get("/quorvantil/api/v1/config/snapshots");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body.rfind("{\"error\":\"", 0), 0u);
  const std::string tail = "\",\"ok\":false}\n";
  // Without this check a body shorter than the tail would make the subtraction below wrap around,
  // and substr would throw. The message between the two ends comes from the system and is left
  // open.
  ASSERT_GT(w.body.size(), tail.size());
  EXPECT_EQ(w.body.substr(w.body.size() - tail.size()), tail);
}

// JSON has no form for NaN, so the encoding fails at the second element. The body still has to be
// empty and not hold the part already encoded, while the status and the type are those of a
// success.
TEST(Writers, EncodingFailureLeavesAnEmpty200) {
  http::Response w;
  writeJSON(w, std::vector<double>{1.0, std::nan("")});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body, "");
}

TEST(Writers, ErrorEnvelopeIsCompactAndEscaped) {
  http::Response w;
  writeError(w, 500, "open /x: <denied> & \"gone\"");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"open /x: \\u003cdenied\\u003e \\u0026 \\\"gone\\\"\",\"ok\":false}\n");
}

TEST_F(ServerTest, AnswersOverRealSocketsCarryTheHeaders) {
  // Port 0 lets the system choose a free port, which is then read back from the server, so
  // parallel test runs do not collide.
  auto [srv, err] = http::HTTPServer::listen("127.0.0.1:0", handler);
  ASSERT_TRUE(err.ok()) << err.message();
  // One connection carries all requests in turn, so each answer has to be read completely before
  // the next request goes out, and the server has to keep the connection open after a 404 or a
  // redirect as well.
  testing::RawConn c(srv->port());
  for (const char* target : {"/healthz", "/nope", "//healthz", "/quorvantil/api/v1/status"}) {
    ASSERT_TRUE(c.send(testing::get(target)));
    auto r = c.read();
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->headers["x-content-type-options"], "nosniff") << target;
    EXPECT_EQ(r->headers["cache-control"], "no-store") << target;
  }
  ASSERT_TRUE(c.send(testing::get("/healthz", "HEAD")));
  // An answer to HEAD announces the length of the body but does not send it, so the reader must
  // not wait for those bytes.
  auto head = c.read(std::chrono::seconds(5), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);
  EXPECT_EQ(head->headers["content-length"], std::to_string(kMethodNotAllowed.size()));
}

// The WAF triage routes over a store that joined one blocked search with its
// access line, and a manager whose test and reload succeed.
struct TriageRoutesTest : ::testing::Test {
  TempDir dir;
  // Built by a lambda that is called at once, so that the settings differing from testConfig are
  // in place before the store, the manager and the handler take the configuration. It reads dir,
  // which therefore has to be declared first.
  Config cfg = [this] {
    Config c = testConfig(dir.path());
    c.ReloadCommand = {"true"};
    c.NginxHealthURL = "";
    return c;
  }();
  std::shared_ptr<State> state = std::make_shared<State>(cfg, nullptr);
  std::shared_ptr<ConfigManager> manager = NewConfigManager(cfg);
  http::Handler handler = NewServer(cfg, state, manager, "v", "b").Handler();
  const std::string base = "/quorvantil/api/v1";

  // The runtime directories come first, because applying an exclusion writes below them. The two
  // events belong together through their shared id: RequestID in the access log and ID in the WAF
  // log are both "req-1". The access line contributes site and location, the WAF event the rule,
  // its target and the URI.
  void SetUp() override {
    ASSERT_TRUE(cfg.EnsureRuntimeDirs().ok());
    AccessEvent a;
    a.RequestID = "req-1";
    a.ServerName = "shop.example.test";
    a.SiteName = "shop";
    a.LocationName = "shop-root";
    a.Status = 403;
    state->RecordAccess(a);
    WAFEvent e;
    e.ID = "req-1";
    e.Host = "shop.example.test";
    e.URI = "/search?q=1%27%20OR%20%271%27%3D%271";
    e.Action = "blocked";
    RuleMessage m;
    m.RuleID = "942100";
    m.Target = "ARGS:q";
    m.Message = "SQL Injection Attack Detected via libinjection";
    e.Messages = {m};
    state->RecordWAFEvent(e);
  }
  // Expects 200 for every call, since these routes report a refused change inside the document.
  // The check does not end the test, because a gtest ASSERT cannot be used in a function that
  // returns a value.
  JSONValue json(const std::string& method, const std::string& target, const std::string& body = "") {
    auto w = call(handler, method, base + target, body);
    EXPECT_EQ(w.status, 200) << target << " " << w.body;
    return parseJSON(w.body).value;
  }
};

// The suggested rule is derived from the joined pair: the path of the URI without its query, the
// id of the rule that matched and its target. Numbering starts at 99000. Filters compare whole
// values, so "shop" does not select "shop-root", and a site is found by its name and not by its
// host. A limit that is no number is ignored.
TEST_F(TriageRoutesTest, RowsCarryTheirSuggestionAndFiltersSelectThem) {
  JSONValue doc = json("GET", "/waf/triage");
  EXPECT_EQ(doc.find("correlation")->find("joined")->number, 1);
  EXPECT_EQ(doc.find("exclusion_file")->text, cfg.GeneratedDir + "/modsecurity/quorvantil-exclusions.conf");
  ASSERT_EQ(doc.find("count")->number, 1);
  const JSONValue& entry = doc.find("rows")->items[0];
  EXPECT_EQ(entry.find("row")->find("location")->text, "shop-root");
  EXPECT_EQ(entry.find("suggestion")->find("rule")->text,
            "SecRule REQUEST_FILENAME \"@beginsWith /search\" "
            "\"id:99000,phase:1,pass,nolog,ctl:ruleRemoveTargetById=942100;ARGS:q\"");
  for (std::string filter : {"?rule_id=942100", "?site=shop", "?location=shop-root", "?limit=1", "?limit=x"}) {
    EXPECT_EQ(json("GET", "/waf/triage" + filter).find("count")->number, 1) << filter;
  }
  for (std::string filter : {"?rule_id=942101", "?site=api", "?location=shop", "?site=shop.example.test"}) {
    EXPECT_EQ(json("GET", "/waf/triage" + filter).find("count")->number, 0) << filter;
  }
}

TEST_F(TriageRoutesTest, ApplyListAndRemoveThroughTheSafeChange) {
  // The key is copied out of a temporary document that is gone after this statement, so it has to
  // be a string and not a reference. The same key then identifies the row when the exclusion is
  // applied.
  const std::string key = json("GET", "/waf/triage").find("rows")->items[0].find("row")->find("key")->text;
  JSONValue applied = json("POST", "/waf/exclusions", "{\"key\":\"" + key + "\"}");
  EXPECT_TRUE(applied.find("result")->find("ok")->boolean) << applied.find("result")->find("error")->text;
  EXPECT_EQ(applied.find("exclusion")->find("id")->number, 99000);
  JSONValue listed = json("GET", "/waf/exclusions");
  ASSERT_EQ(listed.find("count")->number, 1);
  EXPECT_EQ(listed.find("exclusions")->items[0].find("target")->text, "ARGS:q");
  // Applied once: the same row again is refused; the next suggestion id moves on.
  EXPECT_FALSE(json("POST", "/waf/exclusions", "{\"key\":\"" + key + "\"}").find("result")->find("ok")->boolean);
  EXPECT_EQ(json("GET", "/waf/triage").find("rows")->items[0].find("suggestion")->find("exclusion")->find("id")->number,
            99001);
  EXPECT_TRUE(json("POST", "/waf/exclusions", "{\"remove\":99000}").find("result")->find("ok")->boolean);
  EXPECT_EQ(json("GET", "/waf/exclusions").find("count")->number, 0);
}

// The bodies cover no JSON, the wrong kind of document, neither or both members, a member of the
// wrong type, and numbers that cannot be an id. The last two are well formed but name a row and an
// exclusion that do not exist. The empty snapshot list at the end shows that each refusal came
// before a change was started.
TEST_F(TriageRoutesTest, MalformedChangesAreRefusedWithoutTouchingTheFile) {
  for (std::string body : {"", "[]", "{}", "{\"key\":1}", "{\"remove\":\"99000\"}", "{\"remove\":0}",
                           "{\"remove\":1.5}", "{\"key\":\"a\",\"remove\":1}", "{\"key\":\"0123456789abcdef\"}",
                           "{\"remove\":99000}"}) {
    JSONValue r = json("POST", "/waf/exclusions", body);
    EXPECT_FALSE(r.find("result")->find("ok")->boolean) << body;
    EXPECT_FALSE(r.find("result")->find("error")->text.empty()) << body;
  }
  EXPECT_EQ(json("GET", "/waf/exclusions").find("count")->number, 0);
  EXPECT_TRUE(manager->ListSnapshots().value.empty());
}

}  // namespace
}  // namespace qv
