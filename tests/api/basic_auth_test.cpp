/*
 * Tests the parsing of Basic credentials, the BasicAuth check against bcrypt hashes, and
 * applyWebConfig, which wraps a handler and its inline predicate with both. quickCheck answers
 * without hashing: allowed, denied, or a hash is needed. allowed runs bcrypt where it must and
 * remembers a success, so the order of calls on one object matters; hashChecks counts the bcrypt
 * runs. The helpers build real hashes and header values for the cases.
 */
#include "api/basic_auth.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "api/server.h"
#include "api/url.h"
#include "nginx/config_manager.h"
#include "telemetry/state.h"

namespace qv {
namespace {

// Cost 4 is the lowest bcrypt accepts and keeps the tests quick. With no random bytes passed in,
// the salt comes from the system, so hashing the same password twice gives different text.
std::string bcryptOf(const std::string& password, int cost = 4) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data{};
  const char* out = crypt_rn(password.c_str(), setting, &data, sizeof data);
  // crypt_rn returns null on failure, and a std::string must not be built from null; the empty
  // string stands for the failure.
  return out ? std::string(out) : std::string();
}

// Takes three bytes as one 24-bit number and writes it as four 6-bit digits, highest first. One
// byte left over gives two digits and "==", two give three digits and "=". Four input bytes thus
// become eight characters ending in "==".
std::string base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around to a huge number for inputs shorter
  // than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter where char is signed: a byte above 127 would otherwise turn negative and
    // spill ones into the higher digits.
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += abc[v >> s & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += abc[v >> 6 & 63];
    out += '=';
  }
  return out;
}

std::string basic(const std::string& user, const std::string& password) { return "Basic " + base64(user + ":" + password); }

// Every entry becomes an Authorization field of its own, so two entries make a request with a
// repeated header and an empty list makes one with none.
http::Request request(const std::string& path, std::vector<std::string> authorization = {}) {
  http::Request r;
  r.method = "GET";
  r.target = path;
  r.path = path;
  r.headers.add("Host", "localhost");
  for (auto& a : authorization) r.headers.add("Authorization", std::move(a));
  return r;
}

TEST(BasicCredentials, ParsesOnlyWellFormedBasicValues) {
  // The scheme's name is matched without regard to case, blanks around the encoded part are
  // dropped, and the first colon ends the user, so a password may hold colons. Wrong padding,
  // characters outside the alphabet and text without a colon are refused.
  struct Case {
    std::string value;
    bool ok;
    std::string user, password;
  } cases[] = {
      {basic("alice", "s3cret"), true, "alice", "s3cret"},
      {"basic " + base64("alice:s3cret"), true, "alice", "s3cret"},
      {"BASIC \t " + base64("alice:s3cret") + "  ", true, "alice", "s3cret"},
      {basic("alice", "pass:with:colons"), true, "alice", "pass:with:colons"},
      {basic("", ""), true, "", ""},
      {basic("a", "b"), true, "a", "b"},  // "a:b" pads with one "="
      {basic("ab", "c"), true, "ab", "c"},  // no padding
      {basic("alice", "pw") + "=", false, "", ""},
      {"Basic " + base64("alice:s3cret").substr(1), false, "", ""},
      {"Basic " + base64("no colon here"), false, "", ""},
      {"Basic", false, "", ""},
      {"Basic ", false, "", ""},
      {"Basicx" + base64("a:b"), false, "", ""},
      {"Bearer " + base64("alice:s3cret"), false, "", ""},
      {"Basic YWxp!2U6czNjcmV0", false, "", ""},
      {"Basic YW=pY2U6", false, "", ""},
      {"Basic ====", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string user, password;
    EXPECT_EQ(parseBasicCredentials(c.value, &user, &password), c.ok) << c.value;
    // The outputs are compared only after a success; what they hold after a refusal is left open.
    if (c.ok) {
      EXPECT_EQ(user, c.user) << c.value;
      EXPECT_EQ(password, c.password) << c.value;
    }
  }
}

TEST(BasicCredentials, LengthLimitAtItsEdges) {
  // n is the length of the decoded text, with "u:" taking two of its bytes. The limit itself is
  // still accepted, one byte more is not.
  for (size_t n : {kMaxBasicCredentials - 1, kMaxBasicCredentials, kMaxBasicCredentials + 1}) {
    const std::string password(n - 2, 'p');  // "u:" + password
    std::string user, got;
    EXPECT_EQ(parseBasicCredentials(basic("u", password), &user, &got), n <= kMaxBasicCredentials) << n;
  }
}

// The hashes are made once per object, so every BasicAuth built from list() gets the same ones
// without paying for bcrypt again.
struct Users {
  std::string aliceHash = bcryptOf("s3cret");
  std::string bobHash = bcryptOf("hunter2");
  std::vector<std::pair<std::string, std::string>> list() const { return {{"alice", aliceHash}, {"bob", bobHash}}; }
};

TEST(BasicAuth, RightWrongMissingMalformedAndUnknown) {
  Users users;
  // Unknown names need a hash just like a wrong password, so the quick answer does not tell which
  // users exist. The password with a zero byte must fail although bcrypt reads a C string and
  // would see only "s3cret". A repeated header is denied without hashing, even if both copies are
  // right.
  struct Case {
    std::vector<std::string> authorization;
    bool allowed;
    BasicAuth::Quick first;  // before any success
    bool hashes;             // decided by bcrypt
  } cases[] = {
      {{basic("alice", "s3cret")}, true, BasicAuth::Quick::NeedsHash, true},
      {{basic("bob", "hunter2")}, true, BasicAuth::Quick::NeedsHash, true},
      {{basic("alice", "hunter2")}, false, BasicAuth::Quick::NeedsHash, true},
      {{basic("alice", "s3cret ")}, false, BasicAuth::Quick::NeedsHash, true},
      {{basic("Alice", "s3cret")}, false, BasicAuth::Quick::NeedsHash, true},
      {{basic("mallory", "s3cret")}, false, BasicAuth::Quick::NeedsHash, true},
      {{basic("alice", std::string("s3cret\0x", 8))}, false, BasicAuth::Quick::NeedsHash, true},
      {{}, false, BasicAuth::Quick::Denied, false},
      {{"Bearer abc"}, false, BasicAuth::Quick::Denied, false},
      {{"Basic %%%"}, false, BasicAuth::Quick::Denied, false},
      {{basic("alice", "s3cret"), basic("alice", "s3cret")}, false, BasicAuth::Quick::Denied, false},
  };
  for (const auto& c : cases) {
    // A new object for each case: a success remembered from an earlier one would change both the
    // quick answer and the hash count.
    BasicAuth fresh(users.list());
    const auto r = request("/metrics", c.authorization);
    const std::string what = c.authorization.empty() ? "(none)" : c.authorization[0];
    // This has to come before allowed, which remembers a success and would turn NeedsHash into
    // Allowed. It adds nothing to the count, hence at most 1 below.
    EXPECT_EQ(fresh.quickCheck(r), c.first) << what;
    EXPECT_EQ(fresh.allowed(r), c.allowed) << what;
    EXPECT_EQ(fresh.hashChecks(), c.hashes ? 1u : 0u) << what;
  }
}

TEST(BasicAuth, RemembersVerifiedCredentialsButNeverFailures) {
  Users users;
  BasicAuth auth(users.list());
  const auto right = request("/metrics", {basic("alice", "s3cret")});
  const auto wrong = request("/metrics", {basic("alice", "wrong")});
  EXPECT_TRUE(auth.allowed(right));
  EXPECT_EQ(auth.hashChecks(), 1u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(auth.quickCheck(right), BasicAuth::Quick::Allowed);
    EXPECT_TRUE(auth.allowed(right));
  }
  EXPECT_EQ(auth.hashChecks(), 1u) << "a remembered credential runs no bcrypt";
  // Each round costs one hash, taking the count from 1 to 4. The quick answer stays NeedsHash
  // because a failure leaves nothing behind that could deny the next try.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(auth.quickCheck(wrong), BasicAuth::Quick::NeedsHash);
    EXPECT_FALSE(auth.allowed(wrong));
  }
  EXPECT_EQ(auth.hashChecks(), 4u) << "each wrong password pays bcrypt";
  // Another user's right password is not alice's.
  EXPECT_EQ(auth.quickCheck(request("/", {basic("bob", "s3cret")})), BasicAuth::Quick::NeedsHash);
  EXPECT_FALSE(auth.allowed(request("/", {basic("bob", "s3cret")})));
  // A second user remembered beside the first.
  EXPECT_TRUE(auth.allowed(request("/", {basic("bob", "hunter2")})));
  EXPECT_EQ(auth.quickCheck(request("/", {basic("bob", "hunter2")})), BasicAuth::Quick::Allowed);
  EXPECT_EQ(auth.quickCheck(right), BasicAuth::Quick::Allowed);
}

TEST(BasicAuth, UnknownUsersPayADecoyOfTheUsersCost) {
  // Timing is not measured here: the decoy's cost is what makes the time alike.
  BasicAuth auth({{"alice", bcryptOf("x", 6)}});
  EXPECT_FALSE(auth.allowed(request("/", {basic("nobody", "x")})));
  // The count is the visible sign that a hash was run even though the name has no entry.
  EXPECT_EQ(auth.hashChecks(), 1u);
}

TEST(WebAccess, PlainConfigurationChangesNothing) {
  int calls = 0;
  http::Handler h = [&](const http::Request&, http::Response& w) {
    ++calls;
    w.body = "inner";
  };
  // With neither users nor headers configured, requests pass without credentials, no field is
  // added and the predicate's own answer comes through.
  auto [handler, inl] = applyWebConfig(WebConfig{}, h, [](const http::Request&) { return true; });
  http::Response w;
  handler(request("/metrics"), w);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "inner");
  EXPECT_TRUE(w.headers.fields().empty());
  EXPECT_TRUE(inl(request("/metrics")));
}

TEST(WebAccess, UsersGuardEveryRouteButTheProbesAndHeadersReachEveryAnswer) {
  Users users;
  WebConfig web;
  web.Users = users.list();
  web.Headers = {{"Strict-Transport-Security", "max-age=60"}, {"X-Content-Type-Options", "nosniff"}};
  int calls = 0;
  // The inner handler sets a header that is also configured, to force a conflict, and counts its
  // calls to show which requests got through. The inner predicate accepts just /healthz and /fast.
  auto [handler, inl] = applyWebConfig(
      web,
      [&](const http::Request& r, http::Response& w) {
        ++calls;
        w.headers.set("X-Content-Type-Options", "from-handler");
        w.body = "inner " + r.path;
      },
      [](const http::Request& r) { return r.path == "/healthz" || r.path == "/fast"; });

  // Each call starts with an empty response, so no header can carry over from an earlier answer.
  auto answer = [&](const http::Request& r) {
    http::Response w;
    handler(r, w);
    return w;
  };
  // The probes are exempt by exact path, so "//healthz" and "/healthz/" need credentials like the
  // rest. An unknown path gets 401 too, as the check comes before the handler.
  for (const char* path : {"/metrics", "/quorvantil/api/v1/status", "/nope", "//healthz", "/healthz/"}) {
    const http::Response w = answer(request(path));
    EXPECT_EQ(w.status, 401) << path;
    EXPECT_EQ(w.body, "{\"error\":\"unauthorized\",\"ok\":false}\n") << path;
    EXPECT_EQ(w.headers.get("WWW-Authenticate"), "Basic realm=\"quorvantil-agent\", charset=\"UTF-8\"") << path;
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8") << path;
    EXPECT_EQ(w.headers.get("Strict-Transport-Security"), "max-age=60") << path;
  }
  EXPECT_EQ(calls, 0) << "no route runs without credentials";
  EXPECT_EQ(answer(request("/metrics", {basic("alice", "nope")})).status, 401);
  EXPECT_EQ(calls, 0);

  for (const char* path : {"/healthz", "/readyz"}) {
    const http::Response w = answer(request(path));
    EXPECT_EQ(w.status, 200) << path;
    EXPECT_EQ(w.body, std::string("inner ") + path);
  }
  // Besides its own checks, this request makes alice's credential a remembered one, which the
  // inline checks further down depend on.
  const http::Response ok = answer(request("/metrics", {basic("alice", "s3cret")}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "inner /metrics");
  EXPECT_EQ(ok.headers.get("Strict-Transport-Security"), "max-age=60");
  EXPECT_EQ(ok.headers.get("X-Content-Type-Options"), "nosniff") << "the configured value wins";
  // Two probes and one request with the right password; the denied ones never reached the handler.
  EXPECT_EQ(calls, 3);

  // Inline: the 401 without credentials and a remembered credential follow
  // the route; a credential only bcrypt can decide goes to a worker.
  EXPECT_TRUE(inl(request("/metrics"))) << "no credentials";
  EXPECT_TRUE(inl(request("/healthz/", {"Bearer x"}))) << "no Basic credentials";
  EXPECT_TRUE(inl(request("/healthz")));
  // Probes need no credentials, so the inner predicate alone decides, and it does not list
  // /readyz.
  EXPECT_FALSE(inl(request("/readyz")));
  EXPECT_TRUE(inl(request("/fast", {basic("alice", "s3cret")}))) << "remembered";
  EXPECT_FALSE(inl(request("/metrics", {basic("alice", "s3cret")}))) << "remembered, and /metrics runs on a worker";
  // bcrypt is slow by design, so a request that needs it stays off the inline path even where the
  // route itself would allow it.
  EXPECT_FALSE(inl(request("/fast", {basic("bob", "hunter2")}))) << "not remembered yet";
  EXPECT_FALSE(inl(request("/fast", {basic("alice", "wrong")})));
  EXPECT_FALSE(inl(request("/fast", {basic("mallory", "x")})));
}

TEST(WebAccess, TheAPIServerAppliesTheWebConfiguration) {
  // mkdtemp writes the final name into its argument, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/qv-auth-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  Config cfg = DefaultConfig();
  cfg.StateDir = dir + "/state";
  cfg.SnapshotsDir = dir + "/snapshots";
  cfg.GeneratedDir = dir + "/generated";
  // The command "true" succeeds without doing anything, so the test needs no nginx.
  cfg.TestCommand = {"true"};
  cfg.ReloadCommand = {"true"};
  Users users;
  cfg.Web.Users = users.list();
  auto state = NewState(cfg);
  auto manager = NewConfigManager(cfg);
  auto [handler, inl] = NewServer(cfg, state, manager, "0.7.0", "test").Endpoints();
  auto call = [&](const std::string& method, const std::string& path, std::vector<std::string> auth = {}) {
    http::Request r = request(path, std::move(auth));
    r.method = method;
    http::Response w;
    handler(r, w);
    return w;
  };
  EXPECT_EQ(call("GET", "/healthz").status, 200);
  const http::Response denied = call("GET", "/metrics");
  EXPECT_EQ(denied.status, 401);
  // The server's own headers are on the refusal as well, although the test configures nothing but
  // users.
  EXPECT_EQ(denied.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(denied.headers.get("Cache-Control"), "no-store");
  // Routes that act are guarded in the same way as those that only read.
  EXPECT_EQ(call("POST", "/quorvantil/api/v1/config/reload").status, 401);
  EXPECT_EQ(call("GET", "/quorvantil/api/v1/metrics/catalog", {basic("bob", "hunter2")}).status, 200);
  EXPECT_EQ(call("GET", "/metrics", {basic("bob", "hunter2")}).status, 200);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv
