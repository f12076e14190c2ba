// TLS on the API's server: the contexts built from tls_server_config, their
// renewal when the files change, and connections from a real OpenSSL client.
#include "api/tls_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "api/http_server.h"
#include "api/raw_client.h"
#include "api/test_certs.h"
#include "api/tls_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::TestCerts;
using testing::TLSClient;
using testing::TLSClientOptions;

// The tests share one TestCerts and so one directory. They add files under names of their own
// (garbage.pem, encrypted.key, padded.pem, live/, interval/) and leave the generated pairs
// unchanged, because later tests load those again.
TestCerts& certs() {
  static TestCerts* c = new TestCerts();  // made once for every test here; removed at exit
  // Deleting the heap object from a static's destructor is what runs ~TestCerts at exit and
  // removes the directory; the bare pointer would not do it.
  static struct Cleanup {
    ~Cleanup() { delete c; }
  } cleanup;
  return *c;
}

// The working baseline: a matching certificate and key, returned by value so that a test can
// change its copy.
WebTLSConfig serverConfig() {
  WebTLSConfig t;
  t.CertFile = certs().pem("server");
  t.KeyFile = certs().key("server");
  return t;
}

// Without overwrite_existing, copy_file throws when the target exists, and the renewal tests
// replace files in place.
void copyFile(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// The temporary stream is closed at the end of the statement, so the text is on file before the
// caller's next line reads it.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Starts a server on a port the system picks; callers get it from port(). The helper returns a
// value, so it checks with EXPECT: ASSERT returns without one and compiles in void functions only.
std::unique_ptr<http::HTTPServer> serve(WebTLSConfig t, http::Options opts = {}) {
  auto [src, err] = http::TLSContextSource::make(std::move(t), 0ms);
  EXPECT_TRUE(err.ok()) << err.message();
  opts.tls = src;
  auto [srv, lerr] = http::HTTPServer::listen(
      "127.0.0.1:0",
      [](const http::Request& r, http::Response& w) {
        // The body length comes from the path: substr(6) drops "/size/", so "/size/16384" answers
        // with 16384 times 'b'. What follows must be a number, or stoul throws.
        if (r.path.starts_with("/size/")) {
          w.body.assign(std::stoul(r.path.substr(6)), 'b');
          return;
        }
        w.body = "hello " + r.path;
      },
      opts);
  EXPECT_TRUE(lerr.ok()) << lerr.message();
  // srv is a structured binding, which a plain return would try to copy; a unique_ptr can only be
  // moved.
  return std::move(srv);
}

// With a CA file set the client verifies the server, so ok() on such a client also shows that the
// certificate it got chains to server-ca.
TLSClientOptions trusting() {
  TLSClientOptions o;
  o.caFile = certs().pem("server-ca");
  return o;
}

TEST(TLSContext, BuildsFromGoodFilesAndNamesTheFileOfEachProblem) {
  TestCerts& c = certs();
  const std::string dir = c.dir;
  writeFile(dir + "/garbage.pem", "not a certificate\n");
  // This is the server's own key under a passphrase. It would match the certificate, so its case
  // below can fail only because the key is encrypted.
  c.openssl({"pkey", "-in", c.key("server"), "-aes256", "-passout", "pass:secret", "-out", dir + "/encrypted.key"});
  // The unchanged configuration must build first; otherwise the failures below would not prove
  // that the one changed setting caused them.
  EXPECT_TRUE(http::buildTLSContext(serverConfig()).ok());

  // Each case changes a good configuration and gives the start of the expected message, which
  // names the setting and the path. In the mismatch case both files are valid by themselves and
  // only the pairing is wrong.
  struct Case {
    std::function<void(WebTLSConfig&)> change;
    std::string error;
  } cases[] = {
      {[&](WebTLSConfig& t) { t.CertFile = dir + "/missing.pem"; },
       "tls_server_config.cert_file " + dir + "/missing.pem: open: no such file or directory"},
      {[&](WebTLSConfig& t) { t.CertFile = dir; }, "tls_server_config.cert_file " + dir + ": not a regular file"},
      {[&](WebTLSConfig& t) { t.CertFile = dir + "/garbage.pem"; },
       "tls_server_config.cert_file " + dir + "/garbage.pem: no PEM certificate (no start line)"},
      {[&](WebTLSConfig& t) { t.KeyFile = dir + "/missing.key"; },
       "tls_server_config.key_file " + dir + "/missing.key: open: no such file or directory"},
      {[&](WebTLSConfig& t) { t.KeyFile = c.pem("server"); },
       "tls_server_config.key_file " + c.pem("server") + ": no unencrypted PEM private key"},
      {[&](WebTLSConfig& t) { t.KeyFile = dir + "/encrypted.key"; },
       "tls_server_config.key_file " + dir + "/encrypted.key: no unencrypted PEM private key"},
      {[&](WebTLSConfig& t) { t.KeyFile = c.key("other-server"); },
       "tls_server_config.key_file " + c.key("other-server") + ": does not match the certificate in " + c.pem("server")},
      {[&](WebTLSConfig& t) {
         // The CA file cases also choose a policy that verifies client certificates, since the
         // baseline sets neither a policy nor a CA.
         t.ClientAuthType = ClientAuth::RequireAndVerifyClientCert;
         t.ClientCAFile = dir + "/garbage.pem";
       },
       "tls_server_config.client_ca_file " + dir + "/garbage.pem: no PEM certificate (no start line)"},
      {[&](WebTLSConfig& t) {
         t.ClientAuthType = ClientAuth::RequireAndVerifyClientCert;
         t.ClientCAFile = dir + "/missing-ca.pem";
       },
       "tls_server_config.client_ca_file " + dir + "/missing-ca.pem: open: no such file or directory"},
  };
  for (const auto& k : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    WebTLSConfig t = serverConfig();
    k.change(t);
    auto [ctx, err] = http::buildTLSContext(t);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(ctx, nullptr);
    // Only the prefix is compared, so a message may carry further detail after it.
    EXPECT_EQ(err.message().substr(0, k.error.size()), k.error);
  }
}

TEST(TLSContext, FileSizeLimitAtItsEdges) {
  // PEM readers skip text before a certificate; padding in front keeps it valid.
  const std::string pem = readAll(certs().pem("server"));
  const std::string path = certs().dir + "/padded.pem";
  // The result is exactly `total` bytes: for a 700-byte certificate and a total of 1048576 that is
  // 1047875 fillers, one newline and the 700 bytes. The newline makes the BEGIN marker start its
  // own line. `total` must exceed the certificate's size, or the unsigned subtraction wraps.
  auto padded = [&](size_t total) { return std::string(total - pem.size() - 1, 'x') + "\n" + pem; };
  WebTLSConfig t = serverConfig();
  t.CertFile = path;
  // The limit is inclusive: one byte below it and exactly at it must both build.
  for (size_t total : {http::kMaxTLSFileBytes - 1, http::kMaxTLSFileBytes}) {
    writeFile(path, padded(total));
    auto [ctx, err] = http::buildTLSContext(t);
    EXPECT_TRUE(err.ok()) << total << ": " << err.message();
  }
  // One filler byte more is the whole difference from the file just accepted, so the refusal can
  // come from the size alone.
  writeFile(path, padded(http::kMaxTLSFileBytes + 1));
  EXPECT_EQ(http::buildTLSContext(t).error.message(),
            "tls_server_config.cert_file " + path + ": larger than 1048576 bytes");
}

TEST(TLSContext, ReplacedFilesReachNewConnectionsAndBrokenOnesKeepTheOld) {
  TestCerts& c = certs();
  const std::string dir = c.dir + "/live";
  std::filesystem::create_directories(dir);
  copyFile(c.pem("server"), dir + "/cert.pem");
  copyFile(c.key("server"), dir + "/key.pem");
  WebTLSConfig t;
  t.CertFile = dir + "/cert.pem";
  t.KeyFile = dir + "/key.pem";
  // With an interval of zero the test can expect current() to notice a changed file at the very
  // next call, without sleeping.
  auto [src, err] = http::TLSContextSource::make(t, 0ms);
  ASSERT_TRUE(err.ok()) << err.message();
  auto first = src->current();
  EXPECT_EQ(src->current(), first) << "unchanged files build nothing";
  // make() accounts for the one build; the two current() calls add none.
  EXPECT_EQ(src->builds(), 1u);

  http::Options opts;
  opts.tls = src;
  auto [srv, lerr] = http::HTTPServer::listen(
      "127.0.0.1:0", [](const http::Request&, http::Response& w) { w.body = "ok"; }, opts);
  ASSERT_TRUE(lerr.ok());
  TLSClient before(srv->port(), trusting());
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before.peerSubject(), "/CN=server");

  // A broken certificate: the old context stays, one line is logged however often it is seen.
  writeFile(dir + "/cert.pem", "-----BEGIN CERTIFICATE-----\ntruncated\n");
  ::testing::internal::CaptureStderr();
  // Both calls meet the same broken file inside one capture, so the newline count below shows that
  // the second one logs nothing.
  EXPECT_EQ(src->current(), first);
  EXPECT_EQ(src->current(), first);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_NE(logged.find("tls: the changed certificate files are not used"), std::string::npos) << logged;
  // "PRIVATE" stands in the header of a PEM private key, so its absence guards against key text
  // reaching the log.
  EXPECT_EQ(logged.find("PRIVATE"), std::string::npos);
  TLSClient during(srv->port(), trusting());
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(during.peerSubject(), "/CN=server");

  // The new certificate first (it does not match the old key yet), then its key.
  copyFile(c.pem("other-server"), dir + "/cert.pem");
  ::testing::internal::CaptureStderr();
  // The capture here just keeps the expected mismatch message out of the test's output.
  EXPECT_EQ(src->current(), first);
  ::testing::internal::GetCapturedStderr();
  copyFile(c.key("other-server"), dir + "/key.pem");
  auto second = src->current();
  EXPECT_NE(second, first);
  // The truncated certificate and the mismatched pair did not count as builds: the number goes
  // from 1 straight to 2.
  EXPECT_EQ(src->builds(), 2u);
  TLSClient after(srv->port(), trusting());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.peerSubject(), "/CN=other-server");

  // Connections opened before keep their session and go on being served.
  for (TLSClient* conn : {&before, &during}) {
    // get() writes on the session made in the client's constructor and never reconnects, so an
    // answer proves that the renewal left that connection open.
    auto r = conn->get("/again");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->second, "ok");
  }
}

TEST(TLSContext, ChecksTheFilesAtMostOncePerInterval) {
  TestCerts& c = certs();
  const std::string dir = c.dir + "/interval";
  std::filesystem::create_directories(dir);
  copyFile(c.pem("server"), dir + "/cert.pem");
  copyFile(c.key("server"), dir + "/key.pem");
  WebTLSConfig t;
  t.CertFile = dir + "/cert.pem";
  t.KeyFile = dir + "/key.pem";
  // The hour is far longer than the test runs, so no second check of the files can fall due.
  auto [src, err] = http::TLSContextSource::make(t, std::chrono::hours(1));
  ASSERT_TRUE(err.ok());
  auto first = src->current();
  // The new certificate and key match and would load. Keeping the first context is therefore due
  // to the interval and not to a failed build.
  std::filesystem::remove(dir + "/cert.pem");
  copyFile(c.pem("other-server"), dir + "/cert.pem");
  copyFile(c.key("other-server"), dir + "/key.pem");
  EXPECT_EQ(src->current(), first);
  EXPECT_EQ(src->builds(), 1u);
}

TEST(TLSServer, KeepAliveRequestsOverTLSWithALPN) {
  auto srv = serve(serverConfig());
  TLSClientOptions o = trusting();
  // h2 comes first in the client's list, yet the server is expected to pick http/1.1: its own
  // support decides, not the client's order.
  o.alpn = {"h2", "http/1.1"};
  TLSClient c(srv->port(), o);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.alpn(), "http/1.1");
  TLSClientOptions h2only = trusting();
  // With no protocol in common the handshake still succeeds, and no ALPN choice is reported.
  h2only.alpn = {"h2"};
  TLSClient other(srv->port(), h2only);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.alpn(), "");
  for (const char* path : {"/one", "/two", "/three"}) {
    auto r = c.get(path);
    ASSERT_TRUE(r.has_value()) << path;
    EXPECT_EQ(r->first, 200);
    EXPECT_EQ(r->second, std::string("hello ") + path);
  }
  EXPECT_EQ(srv->openConnections(), 2u) << "one connection per client, however many requests";
}

TEST(TLSServer, AnswersOfEverySizeArriveWholeOnInlineAndWorkerPaths) {
  // Around Beast's 16 KiB flattening limit, and far beyond it.
  const size_t sizes[] = {0, 1, 16383, 16384, 16385, 3 << 20};
  for (bool inlineRun : {false, true}) {
    http::Options opts;
    // Returning true for every request selects the inline path; the other round leaves runInline
    // unset.
    if (inlineRun) opts.runInline = [](const http::Request&) { return true; };
    auto srv = serve(serverConfig(), opts);
    // One connection serves all the sizes, so an answer must end exactly where its Content-Length
    // says before the next one begins.
    TLSClient c(srv->port(), trusting());
    ASSERT_TRUE(c.ok());
    for (size_t n : sizes) {
      auto r = c.get("/size/" + std::to_string(n));
      ASSERT_TRUE(r.has_value()) << n << (inlineRun ? " inline" : " worker");
      EXPECT_EQ(r->second.size(), n);
      EXPECT_EQ(r->second, std::string(n, 'b'));
    }
  }
}

TEST(TLSServer, PlainHTTPOnTheTLSPortIsClosedWhileTLSClientsGoOn) {
  auto srv = serve(serverConfig());
  TLSClient tls(srv->port(), trusting());
  ASSERT_TRUE(tls.ok());
  ASSERT_TRUE(tls.get("/before").has_value());
  // Three kinds of bad opening: a plain HTTP request, a handshake record header announcing 5 bytes
  // that are just "hello", and 20000 bytes of no protocol. The record is built with an explicit
  // length of 10 because its zero byte would end a C string.
  for (const std::string& bytes :
       {testing::get("/plain"), std::string("\x16\x03\x01\x00\x05hello", 10), std::string(20000, 'A')}) {
    testing::RawConn raw(srv->port());
    raw.send(bytes);
    EXPECT_TRUE(raw.closedWithin(10s));
    auto answer = raw.read(100ms);
    EXPECT_FALSE(answer.has_value()) << "no HTTP answer in the clear";
  }
  // This is the connection opened before the bad ones, so it shows that closing them did not
  // disturb a session already running.
  auto r = tls.get("/after");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->second, "hello /after");
}

TEST(TLSServer, AClientThatSendsNothingOrStallsTheHandshakeIsDropped) {
  http::Options opts;
  // Short, to keep the test quick. The 10s waits below are only upper bounds for a slow machine.
  opts.headerTimeout = 300ms;
  auto srv = serve(serverConfig(), opts);
  testing::RawConn silent(srv->port());
  testing::RawConn partial(srv->port());
  // The record header announces 0x0200 = 512 bytes and the handshake header a ClientHello of
  // 0x01fc = 508, but just 6 bytes follow the 5-byte record header. The server is left waiting for
  // the rest.
  partial.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));  // a ClientHello's start
  EXPECT_TRUE(silent.closedWithin(10s));
  EXPECT_TRUE(partial.closedWithin(10s));
  TLSClient c(srv->port(), trusting());
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c.get("/").has_value());
}

TEST(TLSServer, ProtocolVersionsFollowMinAndMax) {
  WebTLSConfig only13 = serverConfig();
  only13.MinVersion = TLSVersion::TLS13;
  auto srv13 = serve(only13);
  TLSClientOptions old = trusting();
  // The client stops at 1.2 where the server starts at 1.3, so no version is shared and the
  // handshake must fail.
  old.maxVersion = TLS1_2_VERSION;
  TLSClient refused(srv13->port(), old);
  EXPECT_FALSE(refused.ok());
  TLSClient modern(srv13->port(), trusting());
  ASSERT_TRUE(modern.ok());
  EXPECT_EQ(modern.version(), "TLSv1.3");

  WebTLSConfig only12 = serverConfig();
  only12.MaxVersion = TLSVersion::TLS12;
  auto srv12 = serve(only12);
  // This client sets no version limits, so ending at 1.2 is the effect of the server's maximum.
  TLSClient capped(srv12->port(), trusting());
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped.version(), "TLSv1.2");
  TLSClientOptions newOnly = trusting();
  newOnly.minVersion = TLS1_3_VERSION;
  TLSClient tooNew(srv12->port(), newOnly);
  EXPECT_FALSE(tooNew.ok());
}

TEST(TLSServer, ClientCertificatePolicies) {
  TestCerts& c = certs();
  // Which clients each policy lets through: no certificate, one from the
  // client CA with the allowed SAN, one with another SAN, an expired one, one
  // from a CA the server does not trust, one with only the allowed IP address.
  struct Case {
    ClientAuth auth;
    std::vector<std::string> sans;
    bool none, good, otherSAN, expired, stranger, ipOnly;
  } cases[] = {
      {ClientAuth::NoClientCert, {}, true, true, true, true, true, true},
      {ClientAuth::RequestClientCert, {}, true, true, true, true, true, true},
      {ClientAuth::RequireAnyClientCert, {}, false, true, true, true, true, true},
      {ClientAuth::VerifyClientCertIfGiven, {}, true, true, true, false, false, true},
      {ClientAuth::VerifyClientCertIfGiven, {"scraper.test"}, true, true, false, false, false, false},
      {ClientAuth::RequireAndVerifyClientCert, {}, false, true, true, false, false, true},
      {ClientAuth::RequireAndVerifyClientCert, {"SCRAPER.test"}, false, true, false, false, false, false},
      {ClientAuth::RequireAndVerifyClientCert, {"nobody.test", "192.0.2.7"}, false, true, false, false, false, true},
  };
  for (const auto& k : cases) {
    WebTLSConfig t = serverConfig();
    t.ClientAuthType = k.auth;
    t.ClientAllowedSANs = k.sans;
    // RequireAnyClientCert gets the CA file too, though its row expects expired and stranger
    // certificates to pass: having a CA configured must not turn on verification there.
    if (t.verifiesClients() || k.auth == ClientAuth::RequireAnyClientCert) t.ClientCAFile = c.pem("client-ca");
    auto srv = serve(t);
    // Makes a new connection for each certificate, as the policy is applied during the handshake.
    // An empty name offers none.
    auto served = [&](const std::string& name) {
      TLSClientOptions o = trusting();
      if (!name.empty()) {
        o.certFile = c.pem(name);
        o.keyFile = c.key(name);
      }
      TLSClient client(srv->port(), o);
      // On TLS 1.3 the client finishes its side first: a refusal shows on the first read.
      auto r = client.get("/");
      return client.ok() && r.has_value() && r->first == 200;
    };
    // The policy name and the number of SANs together tell every row of the table apart in a
    // failure message.
    const std::string what = std::string(clientAuthName(k.auth)) + " sans=" + std::to_string(k.sans.size());
    EXPECT_EQ(served(""), k.none) << what << ": no certificate";
    EXPECT_EQ(served("client"), k.good) << what << ": good certificate";
    EXPECT_EQ(served("client-other"), k.otherSAN) << what << ": another SAN";
    EXPECT_EQ(served("client-expired"), k.expired) << what << ": expired";
    EXPECT_EQ(served("client-stranger"), k.stranger) << what << ": unknown CA";
    EXPECT_EQ(served("client-ip"), k.ipOnly) << what << ": IP SAN";
  }
}

}  // namespace
}  // namespace qv
