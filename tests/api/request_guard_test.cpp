/*
 * Exercises the checks that stand in front of the state-changing routes, calling them as plain
 * functions without a socket or a router. Tables of header fields go through
 * controlRequestRefusal, which answers an empty text when the request may run and the wording of
 * the refusal otherwise. The wrapper guardControlRoute then shows what a client receives for such
 * an answer. The remaining tests pin down the address helpers that tell loopback from other hosts,
 * and the warning for a listener beyond loopback.
 */
#include "api/request_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The path stays the reload route even when a test passes another target, so an absolute target
// reaches the guard through r.target alone. Fields are added in the order given and a repeated
// name stays repeated, which the rows with two Origins or two Hosts depend on.
http::Request request(const Fields& fields, std::string target = "/quorvantil/api/v1/config/reload") {
  http::Request r;
  r.method = "POST";
  r.target = std::move(target);
  r.path = "/quorvantil/api/v1/config/reload";
  for (const auto& [name, value] : fields) r.headers.add(name, value);
  return r;
}

// These texts are compared whole, and the origin wording appears once more inside the JSON body of
// the 403 test, so a change of wording has to be made in both places.
constexpr const char* kOrigin = "cross-origin request refused";
constexpr const char* kHost = "request for a host other than this machine refused";

TEST(RequestGuard, OriginMustBeTheAgentsOwnAndHostALoopbackName) {
  struct Case {
    Fields fields;
    const char* onLoopback;  // the refusal on a loopback listener, "" when it runs
    const char* elsewhere;   // the same on a listener bound beyond loopback
  };
  // Where Host and Origin agree on a foreign name, the origin comparison passes and the Host rule
  // alone refuses. The row with an explicit length of 15 counts 9 bytes of address, the NUL and 5
  // bytes of ".evil"; without the length the text would end at the NUL and read as a plain
  // 127.0.0.1.
  const std::vector<Case> cases = {
      // curl, scripts and HTTP/1.0 clients send no Origin.
      {{{"Host", "127.0.0.1:9443"}}, "", ""},
      {{{"Host", "localhost:9443"}}, "", ""},
      {{{"Host", "LocalHost:9443"}}, "", ""},
      {{{"Host", "[::1]:9443"}}, "", ""},
      {{{"Host", "127.3.2.1:9443"}}, "", ""},
      {{{"Host", "[::ffff:127.0.0.1]:9443"}}, "", ""},
      {{{"Host", "localhost"}}, "", ""},
      {{{"Host", "localhost:"}}, "", ""},
      {{}, "", ""},
      // The agent's own origin, as a browser on the agent's page sends it.
      {{{"Host", "127.0.0.1:9443"}, {"Origin", "http://127.0.0.1:9443"}}, "", ""},
      {{{"Host", "LOCALHOST:9443"}, {"Origin", "HTTP://localhost:9443"}}, "", ""},
      {{{"Host", "[::1]:9443"}, {"Origin", "http://[::1]:9443"}}, "", ""},
      {{{"Host", "localhost"}, {"Origin", "http://localhost:80"}}, "", ""},
      {{{"Host", "localhost:80"}, {"Origin", "http://localhost"}}, "", ""},
      // Another site's page, or a page without an origin.
      {{{"Host", "127.0.0.1:9443"}, {"Origin", "http://evil.example"}}, kOrigin, kOrigin},
      {{{"Host", "127.0.0.1:9443"}, {"Origin", "null"}}, kOrigin, kOrigin},
      {{{"Host", "127.0.0.1:9443"}, {"Origin", ""}}, kOrigin, kOrigin},
      {{{"Host", "127.0.0.1:9443"}, {"Origin", "https://127.0.0.1:9443"}}, kOrigin, kOrigin},
      {{{"Host", "127.0.0.1:9443"}, {"Origin", "http://127.0.0.1:9444"}}, kOrigin, kOrigin},
      {{{"Host", "127.0.0.1:9443"}, {"Origin", "http://localhost:9443"}}, kOrigin, kOrigin},
      {{{"Host", "127.0.0.1:9443"}, {"Origin", "http://127.0.0.1:9443/"}}, kOrigin, kOrigin},
      {{{"Host", "127.0.0.1:9443"}, {"Origin", "http://user@127.0.0.1:9443"}}, kOrigin, kOrigin},
      {{{"Host", "127.0.0.1:9443"}, {"Origin", "ftp://127.0.0.1:9443"}}, kOrigin, kOrigin},
      {{{"Host", "127.0.0.1:9443"}, {"Origin", "http://127.0.0.1:9443"}, {"Origin", "http://evil.example"}},
       kOrigin, kOrigin},
      {{{"Origin", "http://127.0.0.1:9443"}}, kOrigin, kOrigin},  // no Host to compare with
      // DNS rebinding: a page on evil.example whose name now points here is
      // same-origin with itself, but names its own host.
      {{{"Host", "evil.example:9443"}, {"Origin", "http://evil.example:9443"}}, kHost, ""},
      {{{"Host", "evil.example:9443"}}, kHost, ""},
      {{{"Host", "localhost.evil.example:9443"}}, kHost, ""},
      {{{"Host", "127.0.0.1.evil.example"}}, kHost, ""},
      {{{"Host", "192.168.1.10:9443"}}, kHost, ""},
      {{{"Host", "[fe80::1]:9443"}}, kHost, ""},
      {{{"Host", "[::2]:9443"}}, kHost, ""},
      {{{"Host", "0.0.0.0:9443"}}, kHost, ""},
      // Hosts that are no authority at all.
      {{{"Host", ""}}, kHost, ""},
      {{{"Host", "user@127.0.0.1:9443"}}, kHost, ""},
      {{{"Host", "127.0.0.1:9443/x"}}, kHost, ""},
      {{{"Host", "127.0.0.1:99999"}}, kHost, ""},
      {{{"Host", "127.0.0.1:94a3"}}, kHost, ""},
      {{{"Host", "::1"}}, kHost, ""},
      {{{"Host", "[::1"}}, kHost, ""},
      {{{"Host", "[::1]x"}}, kHost, ""},
      {{{"Host", "[]:9443"}}, kHost, ""},
      {{{"Host", "[::1%25lo]:9443"}}, kHost, ""},
      {{{"Host", std::string("127.0.0.1\0.evil", 15)}}, kHost, ""},
      {{{"Host", "local host"}}, kHost, ""},
      // Two Hosts are ambiguous wherever the agent listens.
      {{{"Host", "127.0.0.1:9443"}, {"host", "127.0.0.1:9443"}}, "more than one Host header",
       "more than one Host header"},
  };
  for (const auto& tc : cases) {
    // All rows share two assertions, so the joined fields tell which row failed.
    std::string shown;
    for (const auto& [n, v] : tc.fields) shown += n + ": " + v + "; ";
    EXPECT_EQ(http::controlRequestRefusal(request(tc.fields), {"http", true}), tc.onLoopback) << shown;
    EXPECT_EQ(http::controlRequestRefusal(request(tc.fields), {"http", false}), tc.elsewhere) << shown;
  }
}

TEST(RequestGuard, AbsoluteTargetNamesTheAddressedHost) {
  struct Case {
    std::string target;
    Fields fields;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9443/quorvantil/api/v1/config/reload", {{"Host", "127.0.0.1:9443"}}, ""},
      {"HTTP://localhost:9443/quorvantil/api/v1/config/reload", {}, ""},
      {"http://127.0.0.1:9443?x=1", {{"Origin", "http://127.0.0.1:9443"}}, ""},
      // The target's authority overrides Host, for both checks.
      {"http://evil.example:9443/quorvantil/api/v1/config/reload", {{"Host", "127.0.0.1:9443"}}, kHost},
      {"http://evil.example:9443/quorvantil/api/v1/config/reload", {}, kHost},
      {"http://localhost:9443/quorvantil/api/v1/config/reload",
       {{"Host", "127.0.0.1:9443"}, {"Origin", "http://127.0.0.1:9443"}}, kOrigin},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(http::controlRequestRefusal(request(tc.fields, tc.target), {"http", true}), tc.refusal) << tc.target;
}

// The request itself does not say whether it came over TLS, so the scheme is handed in with the
// listener. An https origin without a port means 443, which is why it matches Host localhost:443
// and not localhost:80.
TEST(RequestGuard, TheSchemeIsTheListeners) {
  auto r = request({{"Host", "localhost:9443"}, {"Origin", "https://localhost:9443"}});
  EXPECT_EQ(http::controlRequestRefusal(r, {"https", true}), "");
  EXPECT_EQ(http::controlRequestRefusal(r, {"http", true}), kOrigin);
  // The default port is the scheme's own.
  auto plain = request({{"Host", "localhost:443"}, {"Origin", "https://localhost"}});
  EXPECT_EQ(http::controlRequestRefusal(plain, {"https", true}), "");
  auto other = request({{"Host", "localhost:80"}, {"Origin", "https://localhost"}});
  EXPECT_EQ(http::controlRequestRefusal(other, {"https", true}), kOrigin);
}

TEST(RequestGuard, RefusedRequestsGetThe403EnvelopeAndNeverRunTheRoute) {
  // Counts the runs of the wrapped route; it is captured by reference, so it has to outlive the
  // guarded handler.
  int runs = 0;
  http::Handler guarded = http::guardControlRoute(
      [&runs](const http::Request&, http::Response& w) {
        ++runs;
        w.body = "acted";
      },
      {"http", true});
  http::Response refused;
  guarded(request({{"Host", "127.0.0.1:9443"}, {"Origin", "http://evil.example"}}), refused);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(refused.body, "{\"error\":\"cross-origin request refused\",\"ok\":false}\n");

  // A fresh response is needed, since the route sets only the body and the expected 200 is the
  // response's untouched default.
  http::Response served;
  guarded(request({{"Host", "127.0.0.1:9443"}}), served);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "acted");
}

TEST(RequestGuard, LoopbackHostsAndListeners) {
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.255.254", "::1", "::ffff:127.0.0.2"})
    EXPECT_TRUE(http::isLoopbackHost(host)) << host;
  for (const char* host : {"", "localhost.", "localhost.example", "128.0.0.1", "0.0.0.0", "::", "::2", "fe80::1%lo",
                           "::ffff:10.0.0.1", "10.0.0.1", "127.1", "evil.example"})
    EXPECT_FALSE(http::isLoopbackHost(host)) << host;

  for (const char* address : {"127.0.0.1:9443", "127.0.0.2:1", "[::1]:9443", "localhost:9443", "LocalHost:0"})
    EXPECT_TRUE(http::listensOnLoopback(address)) << address;
  // An empty host or an unspecified address means every interface. A text without a port is
  // answered false even when its host is a loopback address.
  for (const char* address : {":9443", "0.0.0.0:9443", "[::]:9443", "192.0.2.1:9443", "[2001:db8::1]:80",
                              "127.0.0.1", "nonsense"})
    EXPECT_FALSE(http::listensOnLoopback(address)) << address;
}

TEST(RequestGuard, AListenerBeyondLoopbackWithoutWebConfigurationIsWarnedOf) {
  const std::string tail =
      ", beyond loopback, without TLS or authentication (no server.webConfigFile): anyone who can reach it can "
      "test, reload and roll back nginx's configuration";
  struct Case {
    const char* address;
    bool hasWebConfig;
    bool warned;
  };
  for (const auto& tc : std::vector<Case>{
           {":9443", false, true},
           {"0.0.0.0:9443", false, true},
           {"[::]:9443", false, true},
           {"192.0.2.1:9443", false, true},
           {":9443", true, false},
           {"192.0.2.1:9443", true, false},
           {"127.0.0.1:9443", false, false},
           {"[::1]:9443", false, false},
           {"localhost:9443", false, false},
       }) {
    // An empty text stands for no warning. The address is quoted as configured, so ":9443" gives
    // "warning: the API listens on :9443, beyond loopback, ...".
    std::string want = tc.warned ? "warning: the API listens on " + std::string(tc.address) + tail : "";
    EXPECT_EQ(http::exposedListenerWarning(tc.address, tc.hasWebConfig), want) << tc.address << " " << tc.hasWebConfig;
  }
}

}  // namespace
}  // namespace qv
