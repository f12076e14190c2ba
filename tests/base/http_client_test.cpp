/*
 * Runs the HTTP client against real sockets: a loopback server whose answer is chosen by the
 * request path, and an openssl TLS server for https. Each test asks for a path that provokes one
 * behavior, such as a redirect chain, an oversized body or silence, then checks the response and
 * the exact error text. Most of the plain-HTTP tests use a fixture that starts a new server for
 * each test, so hit counts and connections don't carry over. Failures come back as an error beside
 * the response, and the tests check that error before relying on the response.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/loopback_http_server.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using qv::testing::LoopbackHTTPServer;

// Answers by path:
//   /status/<code>[/<reason>]  status line as given ("-" for no reason)
//   /redirect/<n>              302 to /redirect/<n-1>, /redirect/0 answers "arrived"
//   /big/<n>                   n bytes of a repeating pattern
//   /endless                   headers, then data forever in big chunks
//   /drip                      headers, then one byte every 50 ms forever
//   /hang                      reads the request and never answers
//   /to-file                   302 to file:///etc/passwd
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The i / 26 term shifts each run of 26 bytes: index 0 gives 'a', but index 26 gives (182 + 1) %
  // 26 = 1, which is 'b'. Without it the text would repeat every 26 bytes and hide data lost in
  // multiples of 26; with it the period is 676.
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// The handlers that never finish by themselves poll stopping, so that the server can shut down
// while a request is still open. Those that stream also end when a send fails, which happens once
// the client has hung up.
void handle(const std::string& path, int fd, const std::atomic<bool>& stopping) {
  auto send = [fd](std::string_view d) { return LoopbackHTTPServer::sendAll(fd, d); };
  if (path.rfind("/status/", 0) == 0) {
    std::string rest = path.substr(8);
    std::string code = rest.substr(0, rest.find('/'));
    // For "/status/503/Service_Unavailable", rest is "503/Service_Unavailable", so the code is
    // "503" and the reason is what follows the slash. Underscores stand for spaces, which a
    // request path cannot hold unescaped.
    std::string reason = rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/') + 1);
    for (auto& c : reason)
      if (c == '_') c = ' ';
    if (reason == "-") reason.clear();
    send(LoopbackHTTPServer::response(std::stoi(code), reason, "body of " + code));
  } else if (path.rfind("/redirect/", 0) == 0) {
    int n = std::stoi(path.substr(10));
    if (n == 0) {
      send(LoopbackHTTPServer::response(200, "OK", "arrived"));
    } else {
      send(LoopbackHTTPServer::response(302, "Found", "moved along",
                                        "Location: /redirect/" + std::to_string(n - 1) + "\r\n"));
    }
  } else if (path.rfind("/big/", 0) == 0) {
    send(LoopbackHTTPServer::response(200, "OK", pattern(std::stoul(path.substr(5)))));
  } else if (path == "/endless") {
    // Sends no Content-Length, so the client can't know the size ahead and must read until the
    // connection closes or it gives up.
    if (!send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
    std::string chunk = pattern(16384);
    while (!stopping && send(chunk)) {
    }
  } else if (path == "/drip") {
    if (!send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
    while (!stopping && send("x")) std::this_thread::sleep_for(50ms);
  } else if (path == "/hang") {
    while (!stopping) std::this_thread::sleep_for(10ms);
  } else if (path == "/to-file") {
    send(LoopbackHTTPServer::response(302, "Found", "", "Location: file:///etc/passwd\r\n"));
  } else {
    send(LoopbackHTTPServer::response(404, "Not Found", "no such page"));
  }
}

class HTTPClientTest : public ::testing::Test {
 protected:
  LoopbackHTTPServer server_{handle};
};

TEST_F(HTTPClientTest, StatusLineCarriesCodeAndReason) {
  struct Case {
    std::string path;
    int code;
    std::string status;
  };
  const Case cases[] = {
      {"/status/200/OK", 200, "200 OK"},
      {"/status/503/Service_Unavailable", 503, "503 Service Unavailable"},
      {"/status/404/Not_Found", 404, "404 Not Found"},
      // The reason phrase the server sent wins over the standard one.
      {"/status/502/Upstream_Gone", 502, "502 Upstream Gone"},
      // No reason phrase on the wire: the standard one is supplied.
      {"/status/502/-", 502, "502 Bad Gateway"},
      {"/status/599/-", 599, "599"},
  };
  for (const auto& c : cases) {
    auto [resp, err] = httpGet(server_.url(c.path), {.timeout = 5000ms});
    ASSERT_TRUE(err.ok()) << c.path << ": " << err.message();
    EXPECT_EQ(resp.statusCode, c.code) << c.path;
    EXPECT_EQ(resp.status, c.status) << c.path;
    EXPECT_EQ(resp.body, "body of " + std::to_string(c.code)) << c.path;
    EXPECT_FALSE(resp.truncated);
  }
}

TEST_F(HTTPClientTest, FollowsRedirectsAndReportsFinalAnswer) {
  // Counts down from /redirect/10 to /redirect/0, which is exactly ten hops and the most the
  // client follows.
  auto [resp, err] = httpGet(server_.url("/redirect/10"), {.timeout = 5000ms});
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.statusCode, 200);
  EXPECT_EQ(resp.body, "arrived");  // no bytes of the redirect bodies
  EXPECT_EQ(resp.finalURL, server_.url("/redirect/0"));
}

TEST_F(HTTPClientTest, GivesUpAfterTenRedirects) {
  // One hop more than the limit. The error names the URL first asked for, not the one where
  // following stopped.
  std::string url = server_.url("/redirect/11");
  auto [resp, err] = httpGet(url, {.timeout = 5000ms});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "Get \"" + url + "\": stopped after 10 redirects");
}

TEST_F(HTTPClientTest, RedirectToAnotherSchemeIsRefused) {
  auto [resp, err] = httpGet(server_.url("/to-file"), {.timeout = 5000ms});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(resp.body, "");
  // A password file would normally contain "root:", so this shows that no file content reached the
  // error text either.
  EXPECT_EQ(err.message().find("root:"), std::string::npos);
}

TEST_F(HTTPClientTest, BodyCapCutsAtExactlyTheCap) {
  const size_t cap = 65536;
  struct Case {
    size_t size;
    bool truncated;
  };
  // A body of exactly cap bytes is complete; cap + 1 is the smallest that counts as truncated.
  // Truncation is no error, and the bytes kept are the first ones sent.
  for (Case c : {Case{100, false}, Case{cap, false}, Case{cap + 1, true}, Case{5 * cap, true}}) {
    auto [resp, err] = httpGet(server_.url("/big/" + std::to_string(c.size)), {.timeout = 5000ms, .maxBody = cap});
    ASSERT_TRUE(err.ok()) << c.size << ": " << err.message();
    EXPECT_EQ(resp.statusCode, 200);
    EXPECT_EQ(resp.truncated, c.truncated) << c.size;
    EXPECT_EQ(resp.body.size(), std::min(c.size, cap)) << c.size;
    // Compared inside EXPECT_TRUE so that a mismatch does not print bodies of up to 64 KiB.
    EXPECT_TRUE(resp.body == pattern(std::min(c.size, cap))) << c.size;
  }
}

TEST_F(HTTPClientTest, EndlessBodyStopsAtTheCap) {
  auto [resp, err] = httpGet(server_.url("/endless"), {.timeout = 10000ms, .maxBody = 65536});
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(resp.truncated);
  std::string chunk = pattern(16384);
  // Four chunks of 16384 bytes make up the 65536 cap. The server restarts the pattern with each
  // chunk, so pattern(65536) would not match.
  EXPECT_TRUE(resp.body == chunk + chunk + chunk + chunk);
}

TEST_F(HTTPClientTest, ZeroCapReadsStatusOnly) {
  auto [resp, err] = httpGet(server_.url("/status/503/Service_Unavailable"), {.timeout = 5000ms, .maxBody = 0});
  // A cap of zero still gives a successful request with its status line; only the body is dropped.
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.status, "503 Service Unavailable");
  EXPECT_EQ(resp.body, "");
}

TEST_F(HTTPClientTest, SlowEndlessBodyEndsAtTheDeadline) {
  std::string url = server_.url("/drip");
  auto start = std::chrono::steady_clock::now();
  // A byte arrives about every 50 ms, so a timeout that restarted on each read would never fire.
  // In 400 ms only a handful of bytes arrive, far below the cap, which leaves the deadline as the
  // only thing that can end the request.
  auto [resp, err] = httpGet(url, {.timeout = 400ms, .maxBody = 65536});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "Get \"" + url + "\": context deadline exceeded");
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 10s);  // bounded by the deadline, not by the endless body
}

TEST_F(HTTPClientTest, AbsoluteDeadlineAppliesWhenEarlierThanTimeout) {
  std::string url = server_.url("/hang");
  // The earlier limit wins: 300 ms from now against a timeout of 60 seconds.
  auto [resp, err] = httpGet(url, {.timeout = 60000ms, .deadline = std::chrono::steady_clock::now() + 300ms});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "Get \"" + url + "\": context deadline exceeded");
  // A deadline already in the past gives the same error as one that expires during the request.
  auto [resp2, err2] = httpGet(url, {.deadline = std::chrono::steady_clock::now() - 1ms});
  EXPECT_EQ(err2.message(), "Get \"" + url + "\": context deadline exceeded");
}

TEST_F(HTTPClientTest, StopRequestCancelsAHangingRequest) {
  std::string url = server_.url("/hang");
  std::stop_source src;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    src.request_stop();
  });
  auto [resp, err] = httpGet(url, {.stop = src.get_token()});
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable terminates the program.
  stopper.join();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "Get \"" + url + "\": context canceled");

  // Already stopped: nothing is sent.
  int before = server_.hits();
  auto [resp2, err2] = httpGet(server_.url("/status/200/OK"), {.stop = src.get_token()});
  EXPECT_EQ(err2.message(), "Get \"" + server_.url("/status/200/OK") + "\": context canceled");
  EXPECT_EQ(server_.hits(), before);
}

TEST(HTTPClient, ConnectionRefusedNamesTheURL) {
  int port;
  {
    // The server lives only within this block. Once it is destroyed nothing listens on the port,
    // so connecting to it is refused.
    LoopbackHTTPServer gone{handle};
    port = gone.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/nginx_status";
  auto [resp, err] = httpGet(url, {.timeout = 3000ms});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(),
            "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(HTTPClient, UnusableURLsAreRejectedBeforeSending) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
  };
  for (const auto& c : cases) {
    // The check alone and the full request must give the same message, so callers can validate a
    // URL early and report it the same way.
    EXPECT_EQ(checkHTTPURL(c.url).message(), c.error);
    auto [resp, err] = httpGet(c.url, {.timeout = 1000ms});
    EXPECT_EQ(err.message(), c.error);
  }
  for (std::string bad : {"http://[::1", "", "not a url", "http://exa mple.com/"}) {
    Error err = checkHTTPURL(bad);
    ASSERT_FALSE(err.ok()) << bad;
    // Text that can't be parsed gets a "parse" prefix, while a well-formed URL with an unsupported
    // scheme gets the "Get" form above.
    EXPECT_EQ(err.message().rfind("parse \"" + bad + "\": ", 0), 0u) << err.message();
  }
  EXPECT_TRUE(checkHTTPURL("http://127.0.0.1:8080/healthz").ok());
  // The scheme is matched without regard to case.
  EXPECT_TRUE(checkHTTPURL("HTTPS://example.com/").ok());
}

TEST_F(HTTPClientTest, ParallelRequestsAreIndependent) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      // Sizes run from 1000 to 22000 bytes and differ per thread, so a body delivered to the wrong
      // request would be noticed.
      size_t n = 1000 + static_cast<size_t>(i) * 3000;
      auto [resp, err] = httpGet(server_.url("/big/" + std::to_string(n)), {.timeout = 10000ms});
      if (err.ok() && resp.body == pattern(n)) good++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

TEST(HTTPStatusText, StandardPhrases) {
  EXPECT_EQ(httpStatusText(200), "OK");
  EXPECT_EQ(httpStatusText(404), "Not Found");
  EXPECT_EQ(httpStatusText(502), "Bad Gateway");
  EXPECT_EQ(httpStatusText(503), "Service Unavailable");
  // A code without a standard phrase gives an empty string, which fits the bare "599" status
  // expected earlier.
  EXPECT_EQ(httpStatusText(299), "");
}

// https against a real TLS server (openssl s_server) with a self-signed certificate.
class HTTPSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp at once. dir_ is then still empty and pid_ still -1, so TearDown
    // has nothing to stop or delete.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
    dir_ = std::filesystem::temp_directory_path() /
           ("qv-https-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    std::filesystem::create_directories(dir_);
    // The -nodes option leaves the key unencrypted, so s_server can load it without asking for a
    // passphrase.
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
                      (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    {
      // Borrows a free port from a short-lived server. The block ends before the fork, so the port
      // is released for s_server to bind.
      LoopbackHTTPServer probe{handle};
      port_ = probe.port();
    }
    pid_ = fork();
    if (pid_ == 0) {
      std::string port = std::to_string(port_);
      std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      // With -www the server answers a GET with a status page, which the test later recognizes by
      // the text "s_server".
      execlp("openssl", "openssl", "s_server", "-accept", port.c_str(), "-cert", cert.c_str(), "-key", key.c_str(),
             "-www", "-quiet", static_cast<char*>(nullptr));
      // Reached only if exec fails. _exit keeps the child from running the test program's own exit
      // handlers.
      _exit(127);
    }
    // Wait until it accepts TLS.
    for (int i = 0; i < 100; i++) {
      // Verification must be off here, or the self-signed certificate would make each attempt fail
      // even with the server up. There are up to 100 tries, with a 50 ms pause after each failure.
      auto [r, e] = httpGet(url(), {.timeout = 1000ms, .verifyTLS = false});
      if (e.ok()) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "openssl s_server did not come up";
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child, so no zombie stays behind and the server has ended before its files are
      // removed.
      waitpid(pid_, nullptr, 0);
    }
    // The error_code form reports a failed removal without throwing out of TearDown.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(HTTPSTest, VerificationIsOnByDefaultAndCanBeSwitchedOff) {
  // Leaves verifyTLS at its default, which must reject the self-signed certificate. Only the start
  // of the message is compared, so the wording of the TLS failure is left open.
  auto [bad, err] = httpGet(url(), {.timeout = 3000ms});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("Get \"" + url() + "\": ", 0), 0u) << err.message();

  auto [good, err2] = httpGet(url(), {.timeout = 3000ms, .verifyTLS = false});
  ASSERT_TRUE(err2.ok()) << err2.message();
  EXPECT_EQ(good.statusCode, 200);
  EXPECT_NE(good.body.find("s_server"), std::string::npos);
}

}  // namespace
}  // namespace qv
