/*
 * Tests the upstream observer from the text level up: cutting comments and values out of lines,
 * joining a peer with its health path, reading a definition file, loading a directory, then
 * checking peers over HTTP. A definition becomes an UpstreamInventory, runHealthChecks writes its
 * results into that same object, and a pass stores the checked list in the State. PeerServer plays
 * the peers on the loopback address and picks its answer by request path, so a test chooses an
 * outcome through the peer's own path or the health path. The HTTPS test runs openssl as the peer
 * instead.
 */
#include "observers/upstreams.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/loopback_http_server.h"
#include "base/process.h"
#include "observers/observer_support.h"

namespace qv {
namespace {

using namespace qv::testing;

// A '#' starts a comment unless it stands inside an open quote, and the blank before it is kept:
// "a: b # comment" gives "a: b " with its last space. A quote that never closes protects the rest
// of the line, so nothing is cut there.
TEST(StripComment, CutsOnlyOutsideQuotes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a: b # comment", "a: b "},
      {"# whole line", ""},
      {"- \"10.0.0.1#x\" # c", "- \"10.0.0.1#x\" "},
      {"- '10.0.0.1#x' # c", "- '10.0.0.1#x' "},
      {"- \"it's\" # c", "- \"it's\" "},        // a single quote inside double quotes opens nothing
      {"- 'say \"hi' # c", "- 'say \"hi' "},    // and the reverse
      {"- \"open # never closed", "- \"open # never closed"},
      {"no comment", "no comment"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripComment(c.in), c.want) << c.in;
}

// The first colon splits the line, so the later colons of a URL stay in the value. Blanks are
// trimmed before quotes and not again afterwards, which is why the blanks in " spaced " survive.
// Both quote kinds come off, even nested as in '"both"'. A line without a colon gives an empty
// value.
TEST(YAMLVal, ValueAfterFirstColonTrimmedOfSpaceThenQuotes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"path: /status", "/status"},
      {"name:  \"edge\"  ", "edge"},
      {"name: '\"both\"'", "both"},
      {"path: \" spaced \"", " spaced "},  // quotes come off after the blanks
      {"url: http://x:8080/y", "http://x:8080/y"},
      {"path:", ""},
      {"no colon", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(yamlVal(c.in), c.want) << c.in;
}

TEST(PeerHealthURL, SchemeAndPathRules) {
  struct Case {
    std::string peer, health, want;
  } cases[] = {
      {"10.0.0.11:8080", "/status", "http://10.0.0.11:8080/status"},
      {"10.0.0.13:8080/", "/status", "http://10.0.0.13:8080/"},
      {"https://api.internal:8443/ready", "/status", "https://api.internal:8443/ready"},
      {"https://api.internal:8443", "/status", "https://api.internal:8443/status"},
      {"http://10.0.0.1:80", "", "http://10.0.0.1:80"},
      {"10.0.0.1:80", "healthz", "http://10.0.0.1:80healthz"},  // glued as written
      {"host: x", "/h", "http://host: x/h"},
  };
  for (const auto& c : cases) EXPECT_EQ(peerHealthURL(c.peer, c.health), c.want) << c.peer;
}

// The example definition: web.yaml with a comment and quotes.
const char* kWebYAML =
    "health:\n"
    "  enabled: true\n"
    "  path: /status\n"
    "peers:\n"
    "  - 10.0.0.11:8080\n"
    "  - \"10.0.0.12:8080\"  # spare\n";

// Follows one definition through the parser and on to the URL that would be asked. The second peer
// shows the comment being cut before the quotes come off; in the other order the closing quote
// would not be at the end of the value.
TEST(ParseUpstreamFile, ExampleFile) {
  TempDir tmp;
  writeFile(tmp.path() / "web.yaml", kWebYAML);
  UpstreamInventory u = parseUpstreamFile((tmp.path() / "web.yaml").string());
  EXPECT_EQ(u.Name, "web");
  EXPECT_EQ(u.Path, (tmp.path() / "web.yaml").string());
  EXPECT_TRUE(u.HealthEnabled);
  EXPECT_EQ(u.HealthPath, "/status");
  ASSERT_EQ(u.Peers.size(), 2u);
  EXPECT_EQ(u.Peers[0].Peer, "10.0.0.11:8080");
  EXPECT_EQ(u.Peers[1].Peer, "10.0.0.12:8080");
  EXPECT_EQ(u.Peers[0].Upstream, "web");
  EXPECT_EQ(peerHealthURL(u.Peers[1].Peer, u.HealthPath), "http://10.0.0.12:8080/status");
}

// One definition file and what parsing it must give. The label also names the directory the file
// is written to, so it must not contain a slash.
struct FileCase {
  std::string label;
  std::string fileName;
  std::string content;
  std::string name;
  // True once some "enabled" line says true, in whatever case, or once a peer has been read. A
  // later or earlier "enabled: false" does not take it back.
  bool enabled;
  // "/healthz" stands when the file has no path line. A path line with an empty value still counts
  // and replaces it with "".
  std::string healthPath;
  std::vector<std::string> peers;
};

TEST(ParseUpstreamFile, Table) {
  // 70 * 1024 = 71680 characters, more than the parser accepts in one line. Reading stops there,
  // so the peer before that line is kept and the one after it is lost.
  const std::string longLine(70 * 1024, 'a');
  // The binary case passes its length, 22, because the content holds NUL bytes and a plain C
  // string would end at the first one. Its "peers:" has other bytes in front, so it does not open
  // the list and the dash line after it is no peer.
  const FileCase cases[] = {
      {"no peers, no enabled", "api.yml", "path: /ping\n", "api", false, "/ping", {}},
      {"enabled false with a peer", "a.yaml", "enabled: false\npeers:\n - 1.2.3.4:80\n", "a", true, "/healthz",
       {"1.2.3.4:80"}},
      {"enabled anywhere true", "b.yaml", "enabled: \"TRUE\" \nenabled: false\n", "b", true, "/healthz", {}},
      {"later path replaces, empty path kept", "c.yaml", "path: /one\npath: \n", "c", false, "", {}},
      {"name only for a bare extension", ".yaml", "name: edge\nname: other\npeers:\n- x:1\n", "edge", true, "/healthz",
       {"x:1"}},
      {"name line ignored when file named", "d.yaml", "name: other\n", "d", false, "/healthz", {}},
      {"dots keep all but the last part", "a.b.yaml", "", "a.b", false, "/healthz", {}},
      {"odd indentation and nesting", "e.yaml",
       "upstream:\n      health:\n  enabled: yes-true\n\t\tpath: '/deep'\npeers:\n        - p1:1\n  -   p2:2   \n-p3:3\n", "e",
       true, "/deep", {"p1:1", "p2:2", "p3:3"}},
      {"dashes before peers are no peers", "f.yaml", "- early:1\npeers:\n- late:1\n", "f", true, "/healthz",
       {"late:1"}},
      {"inline list not read", "g.yaml", "peers: [a:1, b:2]\n", "g", false, "/healthz", {}},
      {"empty and [] items skipped", "h.yaml", "peers:\n  -\n  - []\n  - \"\"\n  - ok:1\n", "h", true, "/healthz",
       {"ok:1"}},
      {"mapping item is the whole text", "i.yaml", "peers:\n  - host: x\n    port: 80\n", "i", true, "/healthz",
       {"host: x"}},
      {"keys after peers still count", "j.yaml", "peers:\n  - a:1\npath: /later\nname: z\n", "j", true, "/later",
       {"a:1"}},
      {"comment hides a peer", "k.yaml", "peers:\n  # - hidden:1\n  - shown:1 # - no\n", "k", true, "/healthz",
       {"shown:1"}},
      {"over-long line ends the reading", "l.yaml", "peers:\n- a:1\n- " + longLine + "\n- b:1\n", "l", true,
       "/healthz", {"a:1"}},
      {"binary content", "m.yaml", std::string("\x00\xff\xfe-\x01peers:\x00\n- \xc3\x28:1\n\x80\x80\n", 22), "m",
       false, "/healthz", {}},
      {"carriage returns", "n.yaml", "path: /r\r\npeers:\r\n - r:1\r\n", "n", true, "/r", {"r:1"}},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    // The upstream name comes from the file name alone, never from this directory. Nothing here
    // creates the directory, so the case depends on writeFile doing it.
    fs::path p = tmp.path() / c.label / c.fileName;
    writeFile(p, c.content);
    UpstreamInventory u = parseUpstreamFile(p.string());
    SCOPED_TRACE(c.label);
    EXPECT_EQ(u.Name, c.name);
    EXPECT_EQ(u.HealthEnabled, c.enabled);
    EXPECT_EQ(u.HealthPath, c.healthPath);
    std::vector<std::string> peers;
    for (const auto& peer : u.Peers) {
      peers.push_back(peer.Peer);
      EXPECT_EQ(peer.Upstream, c.name);
      // Parsing fills in just the address and the upstream name. The URL and the counters belong
      // to the health check and must still be empty here.
      EXPECT_EQ(peer.URL, "");
      EXPECT_EQ(peer.ConsecutiveOK + peer.ConsecutiveFail, 0u);
    }
    EXPECT_EQ(peers, c.peers);
  }
}

// Each peer copies the upstream name at the moment its line is read. With the bare name ".yml" the
// name is empty until the name line, so "early:1" keeps "" and "after:1" gets "late"; earlier
// peers are not updated. The name line does not close the peer list either.
TEST(ParseUpstreamFile, PeerCarriesTheNameKnownWhenRead) {
  TempDir tmp;
  writeFile(tmp.path() / ".yml", "peers:\n- early:1\nname: late\n- after:1\n");
  UpstreamInventory u = parseUpstreamFile((tmp.path() / ".yml").string());
  EXPECT_EQ(u.Name, "late");
  ASSERT_EQ(u.Peers.size(), 2u);
  EXPECT_EQ(u.Peers[0].Upstream, "");
  EXPECT_EQ(u.Peers[1].Upstream, "late");
}

// A file that cannot be read as a regular file gives the defaults rather than an error, still
// named after the file. Opening a FIFO for reading normally waits for a writer, and there is none
// here, so a plain blocking open would hang the test.
TEST(ParseUpstreamFile, UnopenableFilesGiveDefaults) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp.path() / "pipe.yaml").c_str(), 0644), 0);  // must not block
  fs::create_directories(tmp.path() / "dir.yaml");
  for (const char* name : {"missing.yaml", "pipe.yaml", "dir.yaml"}) {
    UpstreamInventory u = parseUpstreamFile((tmp.path() / name).string());
    EXPECT_EQ(u.Name, fs::path(name).stem().string());
    EXPECT_EQ(u.HealthPath, "/healthz");
    EXPECT_FALSE(u.HealthEnabled);
    EXPECT_TRUE(u.Peers.empty());
  }
}

// The order is that of the file names, not of the upstream names: "edge" comes first because its
// file is ".yaml", and '.' sorts before the letters. The extension is compared with its case, so
// UPPER.YAML is left out, and directories are neither read nor entered, even one called sub.yaml.
TEST(LoadUpstreamInventory, SelectsOrdersAndDropsNamelessFiles) {
  TempDir tmp;
  fs::path dir = tmp.path() / "upstreams.d";
  writeFile(dir / "web.yaml", kWebYAML);
  writeFile(dir / "api.yml", "peers:\n- 10.0.0.21:9000\n");
  writeFile(dir / ".yaml", "name: edge\n");
  writeFile(dir / ".yml", "path: /nameless\n");  // no name at all: dropped
  writeFile(dir / "notes.txt", "peers:\n- 1.1.1.1:1\n");
  writeFile(dir / "UPPER.YAML", "peers:\n- 1.1.1.1:1\n");
  writeFile(dir / "sub.yaml" / "inner.yaml", "peers:\n- 1.1.1.1:1\n");
  writeFile(dir / "nested" / "deep.yaml", "peers:\n- 1.1.1.1:1\n");
  fs::create_symlink(dir / "web.yaml", dir / "zlink.yaml");  // a link is not a directory
  auto inv = loadUpstreamInventory(dir.string());
  std::vector<std::string> names;
  for (const auto& u : inv) names.push_back(u.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"edge", "api", "web", "zlink"}));
  EXPECT_EQ(inv[1].Path, (dir / "api.yml").string());
  EXPECT_EQ(inv[3].Peers.size(), 2u);
  // An upstream without peers is encoded with null, not with an empty array.
  std::string doc = json::encodeCompact(inv[0]);
  EXPECT_NE(doc.find("\"peers\":null"), std::string::npos) << doc;

  EXPECT_TRUE(loadUpstreamInventory((tmp.path() / "absent").string()).empty());
}

// A loopback server answering by path: /ok 200, /missing 404, /down 503,
// /moved 301 to /ok, /hang never answers.
class PeerServer {
 public:
  // The path is recorded before any answer is sent, so a client that has its answer can already
  // find its request in paths(). The lock ends with the inner block; held during /hang, it would
  // block paths(), which the cancellation test polls in the meantime.
  PeerServer()
      : server_([this](const std::string& path, int fd, const std::atomic<bool>& stopping) {
          {
            std::lock_guard lk(mu_);
            paths_.push_back(path);
          }
          // Waits in 10 ms steps until the server is stopping, then returns without a response, so
          // a hanging request does not outlive the server.
          if (path == "/hang") {
            while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
          }
          std::string resp;
          if (path == "/ok" || path == "/status") {
            resp = LoopbackHTTPServer::response(200, "OK", "fine");
          } else if (path == "/missing") {
            resp = LoopbackHTTPServer::response(404, "Not Found", "");
          } else if (path == "/down") {
            resp = LoopbackHTTPServer::response(503, "Service Unavailable", "busy");
          } else if (path == "/moved") {
            resp = LoopbackHTTPServer::response(301, "Moved Permanently", "", "Location: /ok\r\n");
          } else if (path == "/early") {
            // An interim 1xx status with no final answer after it.
            resp = LoopbackHTTPServer::response(102, "Processing", "");
          } else {
            // Paths that are not listed get a 500, so a request for an unexpected URL shows up as
            // a peer that is down.
            resp = LoopbackHTTPServer::response(500, "Internal Server Error", "");
          }
          LoopbackHTTPServer::sendAll(fd, resp);
        }) {}

  std::string addr() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
  // Declared last on purpose: members are built in this order and destroyed in reverse, so the
  // mutex and the list exist for as long as the server can run the handler.
  LoopbackHTTPServer server_;
};

// Builds by hand what parsing would give, for tests that need no files. Path and HealthEnabled
// keep their defaults; runHealthChecks checks the peers all the same.
UpstreamInventory upstreamOf(const std::string& name, const std::string& healthPath,
                             const std::vector<std::string>& peers) {
  UpstreamInventory u;
  u.Name = name;
  u.HealthPath = healthPath;
  for (const auto& p : peers) {
    UpstreamPeerHealth h;
    h.Upstream = name;
    h.Peer = p;
    u.Peers.push_back(h);
  }
  return u;
}

// One pass over eight peers, one for each kind of outcome. A status from 200 to 499 means up; any
// other status or a transport failure means down. Transport failures leave the status at 0, while
// a 503 is kept beside its error.
TEST(RunHealthChecks, StatusClassesTransportFailuresAndTimeout) {
  PeerServer srv;
  // Nothing in this test listens on this port, so the connection should be refused.
  std::string refused = "127.0.0.1:" + std::to_string(freePort());
  std::vector<UpstreamInventory> inv = {
      upstreamOf("app", "/status", {srv.addr(), srv.addr() + "/missing", srv.addr() + "/down", srv.addr() + "/moved"}),
      upstreamOf("other", "/healthz", {refused, srv.addr() + "/hang", "http://bad host:80/", srv.addr() + "/early"}),
  };
  Config cfg = DefaultConfig();
  cfg.HealthCheckTimeoutSeconds = 1;
  // Taken before the pass, as a lower bound for CheckedAt.
  Time before = now();
  runHealthChecks(std::stop_token{}, inv, cfg);

  const auto& ok = inv[0].Peers[0];
  EXPECT_EQ(ok.URL, "http://" + srv.addr() + "/status");
  EXPECT_TRUE(ok.Up);
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.ConsecutiveOK, 1u);
  EXPECT_EQ(ok.ConsecutiveFail, 0u);
  EXPECT_EQ(ok.LastError, "");
  EXPECT_GT(ok.Latency, 0.0);
  EXPECT_GE(ok.CheckedAt, before);

  const auto& missing = inv[0].Peers[1];
  EXPECT_EQ(missing.URL, "http://" + srv.addr() + "/missing");
  // A 404 proves that the peer answers, so it counts as up and leaves no error.
  EXPECT_TRUE(missing.Up);
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.LastError, "");

  const auto& down = inv[0].Peers[2];
  EXPECT_FALSE(down.Up);
  EXPECT_EQ(down.Status, 503);
  EXPECT_EQ(down.LastError, "http 503");
  EXPECT_EQ(down.ConsecutiveFail, 1u);
  EXPECT_EQ(down.ConsecutiveOK, 0u);

  const auto& moved = inv[0].Peers[3];
  EXPECT_TRUE(moved.Up);
  EXPECT_EQ(moved.Status, 200);  // the final answer after the redirect counts

  const auto& ref = inv[1].Peers[0];
  EXPECT_EQ(ref.URL, "http://" + refused + "/healthz");
  EXPECT_FALSE(ref.Up);
  EXPECT_EQ(ref.Status, 0);
  EXPECT_EQ(ref.ConsecutiveFail, 1u);
  EXPECT_NE(ref.LastError.find("refused"), std::string::npos) << ref.LastError;
  // A failed attempt is still a check: it gets a time, unlike the request below that could not be
  // built.
  EXPECT_FALSE(ref.CheckedAt.isZero());

  const auto& hang = inv[1].Peers[1];
  EXPECT_FALSE(hang.Up);
  EXPECT_EQ(hang.Status, 0);
  EXPECT_EQ(hang.ConsecutiveFail, 1u);
  EXPECT_NE(hang.LastError.find("deadline exceeded"), std::string::npos) << hang.LastError;
  // Latency is in seconds. The time-out is 1 s, so 0.9 allows for timer rounding, and 10 is a
  // loose ceiling for slow machines.
  EXPECT_GE(hang.Latency, 0.9);
  EXPECT_LT(hang.Latency, 10.0);

  // A request that cannot be built: only the URL and the error change.
  const auto& bad = inv[1].Peers[2];
  EXPECT_EQ(bad.URL, "http://bad host:80/");
  EXPECT_NE(bad.LastError, "");
  EXPECT_FALSE(bad.Up);
  EXPECT_EQ(bad.ConsecutiveOK + bad.ConsecutiveFail, 0u);
  EXPECT_TRUE(bad.CheckedAt.isZero());
  EXPECT_EQ(bad.Latency, 0.0);

  const auto& early = inv[1].Peers[3];
  // The exact status is left open here; what matters is that an interim answer does not pass for a
  // healthy one.
  EXPECT_FALSE(early.Status >= 200 && early.Status <= 499);
  EXPECT_FALSE(early.Up);
  EXPECT_EQ(early.ConsecutiveFail, 1u);

  auto paths = srv.paths();
  // A single peer uses the plain health path, so a count of 1 shows that it was asked once,
  // without a repeat.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/status"), 1);
}

TEST(RunHealthChecks, HTTPSPeerWithSelfSignedCertificateIsVerified) {
  TempDir tmp;
  // "-nodes" leaves the key unencrypted, so the server below can load it without asking for a
  // passphrase.
  ProcessResult gen = runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                  tmp.str("key.pem"), "-out", tmp.str("cert.pem"), "-days", "1", "-subj",
                                  "/CN=127.0.0.1"},
                                 {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(gen.error.ok()) << gen.output;
  int port = freePort();
  auto [server, err] = ChildProcess::start({"openssl", "s_server", "-quiet", "-accept",
                                            "127.0.0.1:" + std::to_string(port), "-cert", tmp.str("cert.pem"), "-key",
                                            tmp.str("key.pem"), "-www"});
  ASSERT_TRUE(err.ok()) << err.message();
  // Wait until the TLS listener accepts: the transport error then changes from refused.
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/probe";
  // Demands an error other than "refused", so the wait ends when the listener is up and the
  // request fails for another reason. A request that succeeded would not end it.
  ASSERT_TRUE(eventually([&] {
    auto r = httpGet(url, {.timeout = std::chrono::milliseconds(1000), .maxBody = 0});
    return !r.error.ok() && r.error.message().find("refused") == std::string::npos;
  }));

  std::vector<UpstreamInventory> inv = {upstreamOf("tls", "/status", {"https://127.0.0.1:" + std::to_string(port)})};
  Config cfg = DefaultConfig();
  runHealthChecks(std::stop_token{}, inv, cfg);
  const auto& p = inv[0].Peers[0];
  EXPECT_EQ(p.URL, "https://127.0.0.1:" + std::to_string(port) + "/status");
  // The certificate is checked like any other TLS client would: an
  // untrusted self-signed certificate makes the peer down, without a status.
  EXPECT_FALSE(p.Up);
  EXPECT_EQ(p.Status, 0);
  EXPECT_EQ(p.ConsecutiveFail, 1u);
  EXPECT_NE(p.LastError.find("certificate"), std::string::npos) << p.LastError;
  server->kill();
  server->wait();
}

// A stop must end the request in progress, skip the remaining peers and leave the stored inventory
// as it was. runUpstreamPass returns false when it stored nothing.
TEST(RunHealthChecks, CancellationEndsTheCheckInProgressAndThePass) {
  PeerServer srv;
  TempDir tmp;
  Config cfg = observerConfig(tmp.path());
  // Far longer than the test should take, so a quick return can be put down to the stop and not to
  // the time-out.
  cfg.HealthCheckTimeoutSeconds = 30;
  writeFile(fs::path(cfg.UpstreamsDir) / "slow.yaml", "path: /hang\npeers:\n- " + srv.addr() + "\n- " + srv.addr() + "\n");
  auto state = makeState(cfg);
  // A marker: if the cancelled pass stored its half-checked list, this entry would be gone.
  UpstreamInventory previous = upstreamOf("previous", "/", {"x:1"});
  state->SetUpstreams({previous});

  std::stop_source stop;
  // Stops after the first request has reached the server, so the stop hits a check under way and
  // not a pass that has yet to begin.
  std::thread canceller([&] {
    eventually([&] { return !srv.paths().empty(); });
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  bool stored = runUpstreamPass(stop.get_token(), *state, cfg);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Joined before the ASSERT below, which may return early; destroying a thread that is still
  // joinable ends the process.
  canceller.join();
  EXPECT_FALSE(stored);
  EXPECT_LT(took, 25.0);           // well before the 30 s check time-out
  EXPECT_EQ(srv.paths().size(), 1u);  // the second peer was never asked
  auto kept = state->Upstreams();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Name, "previous");
}

TEST(StartUpstreamHealth, PassStoresTheCheckedInventory) {
  PeerServer srv;
  TempDir tmp;
  Config cfg = observerConfig(tmp.path());
  cfg.HealthCheckIntervalSeconds = 1;
  writeFile(fs::path(cfg.UpstreamsDir) / "web.yaml",
            "health:\n  enabled: true\n  path: /status\npeers:\n  - " + srv.addr() + "\n  - \"" + srv.addr() +
                "/down\"  # spare\n");
  auto state = makeState(cfg);
  std::stop_source stop;
  // startUpstreamHealth keeps running passes until it is stopped, so it needs its own thread.
  std::thread worker([&] { startUpstreamHealth(stop.get_token(), *state, cfg); });
  // A pass stores its list after the checks, so once the list is non-empty the results can be
  // read.
  ASSERT_TRUE(eventually([&] { return !state->Upstreams().empty(); }));
  auto inv = state->Upstreams();
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(inv[0].Name, "web");
  ASSERT_EQ(inv[0].Peers.size(), 2u);
  EXPECT_TRUE(inv[0].Peers[0].Up);
  EXPECT_EQ(inv[0].Peers[1].LastError, "http 503");

  // Each pass starts from the files: counters never grow past 1, edits show up.
  writeFile(fs::path(cfg.UpstreamsDir) / "api.yml", "peers:\n- " + srv.addr() + "/missing\n");
  // Five seconds leave room for several passes at the 1 s interval.
  ASSERT_TRUE(eventually([&] { return state->Upstreams().size() == 2; }, std::chrono::seconds(5)));
  inv = state->Upstreams();
  EXPECT_EQ(inv[0].Name, "api");
  // "web" was in the first stored list and is in this one too, so it has been checked at least
  // twice. Its counters still read 1 because nothing is carried over from the previous pass. It is
  // now at index 1, since "api.yml" sorts before "web.yaml".
  EXPECT_EQ(inv[1].Peers[0].ConsecutiveOK, 1u);
  EXPECT_EQ(inv[1].Peers[1].ConsecutiveFail, 1u);
  stop.request_stop();
  worker.join();
}

// Runs on the test's own thread with a token that is never stopped, so a loop that started anyway
// would hang here. The definition file exists, which shows that the empty list comes from the
// setting.
TEST(StartUpstreamHealth, DisabledReturnsAtOnceAndLoadsNothing) {
  PeerServer srv;
  TempDir tmp;
  Config cfg = observerConfig(tmp.path());
  cfg.HealthChecksEnabled = false;
  writeFile(fs::path(cfg.UpstreamsDir) / "web.yaml", "peers:\n- " + srv.addr() + "\n");
  auto state = makeState(cfg);
  std::stop_source never;
  startUpstreamHealth(never.get_token(), *state, cfg);  // returns without a stop
  EXPECT_TRUE(state->Upstreams().empty());
  EXPECT_TRUE(srv.paths().empty());
}

}  // namespace
}  // namespace qv
