#include "api/http_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "api/raw_client.h"
#include "base/strings.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::get;
using testing::RawConn;
using testing::roundTrip;

// A gate that blocked handlers wait on until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;

  void wait() {
    std::unique_lock lk(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  bool waitForWaiting(int n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// Echoes the request; /slow waits on the gate; /watch waits for the client to go away.
struct Fixture {
  Gate gate;
  std::atomic<bool> sawClientGone{false};
  std::atomic<int> watchDone{0};

  http::Handler handler() {
    return [this](const http::Request& r, http::Response& w) {
      if (r.path == "/slow") gate.wait();
      if (r.path == "/big") {
        w.body.assign(32 << 20, 'b');
        return;
      }
      if (r.path == "/watch") {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lk(m);
        bool gone = cv.wait_for(lk, r.clientGone, 10s, [] { return false; });
        (void)gone;
        sawClientGone = r.clientGone.stop_requested();
        ++watchDone;
      }
      w.headers.set("Content-Type", "text/plain; charset=utf-8");
      w.headers.add("X-Method", r.method);
      w.headers.add("X-Query", r.rawQuery);
      w.body = r.method + " " + r.path + " " + r.body;
    };
  }
};

std::unique_ptr<http::HTTPServer> listen(Fixture& f, http::Options opts = {}) {
  auto [srv, err] = http::HTTPServer::listen("127.0.0.1:0", f.handler(), opts);
  EXPECT_TRUE(err.ok()) << err.message();
  return std::move(srv);
}

TEST(HTTPServer, ServesRequestsOnOneKeepAliveConnection) {
  Fixture f;
  auto srv = listen(f);
  ASSERT_NE(srv->port(), 0);
  EXPECT_EQ(srv->address(), "127.0.0.1:" + std::to_string(srv->port()));

  RawConn c(srv->port());
  ASSERT_TRUE(c.send(get("/a/b%20c?x=1&y=2")));
  auto r1 = c.read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "GET /a/b c ");
  EXPECT_EQ(r1->headers["x-query"], "x=1&y=2");
  EXPECT_FALSE(r1->headers["date"].empty());

  std::string body = "hello body";
  ASSERT_TRUE(c.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                     body));
  auto r2 = c.read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "POST /p hello body");
}

TEST(HTTPServer, AnswersPipelinedRequestsInOrder) {
  Fixture f;
  auto srv = listen(f);
  RawConn c(srv->port());
  ASSERT_TRUE(c.send(get("/one") + get("/two") + get("/three")));
  for (const char* p : {"/one", "/two", "/three"}) {
    auto r = c.read();
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->body, std::string("GET ") + p + " ");
  }
}

TEST(HTTPServer, HeadAnswerCarriesNoBody) {
  Fixture f;
  auto srv = listen(f);
  RawConn c(srv->port());
  ASSERT_TRUE(c.send(get("/h", "HEAD") + get("/after")));
  auto r = c.read(5s, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers["x-method"], "HEAD");
  // The next answer must start right after the header block of the first.
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /after ");
}

TEST(HTTPServer, SendsContinueBeforeReadingAnExpectedBody) {
  Fixture f;
  auto srv = listen(f);
  RawConn c(srv->port());
  ASSERT_TRUE(c.send("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  // Without the interim answer the client would stall; wait for it before sending the body.
  ASSERT_FALSE(c.closedWithin(300ms));
  EXPECT_EQ(c.pending(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("abc"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /e abc");
}

TEST(HTTPServer, RejectsMalformedAndOversizedRequests) {
  Fixture f;
  auto srv = listen(f);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  std::vector<Case> cases = {
      {"garbage", [] {
         static const char tls[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03garbage\r\n\r\n";
         return std::string(tls, sizeof tls - 1);
       }(),
       400},
      {"no version", "GET /\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"relative target", "GET abc HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"header over 1 MiB", "GET / HTTP/1.1\r\nX-Long: " + std::string(1100000, 'a') + "\r\n\r\n", 431},
      {"many header lines", [] {
         std::string s = "GET / HTTP/1.1\r\n";
         for (int i = 0; i < 20000; ++i) s += "X-H" + std::to_string(i) + ": " + std::string(50, 'v') + "\r\n";
         return s + "\r\n";
       }(),
       431},
      {"body over 1 MiB", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" + std::string(4096, 'b'),
       413},
  };
  for (const auto& tc : cases) {
    RawConn c(srv->port());
    c.send(tc.request);
    auto r = c.read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_EQ(r->headers["connection"], "close") << tc.name;
    EXPECT_TRUE(c.closedWithin(3s)) << tc.name;
  }
  // The server is still healthy afterwards.
  auto ok = roundTrip(srv->port(), get("/still"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

// A request whose header block (request line to the blank line) is exactly
// `size` bytes, padded with fields of at most `field` bytes each.
std::string requestWithHeaderOfSize(size_t size, size_t field = 16000) {
  std::string s = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; s.size() + 2 < size; ++i) {
    const std::string name = "X-P" + std::to_string(i) + ": ";
    const size_t room = size - 2 - s.size();
    if (room < name.size() + 3) {  // too little for another field: lengthen the Host
      s.insert(s.find("Host: x") + 6, std::string(room, 'h'));
      break;
    }
    const size_t value = std::min(field, room - name.size() - 2);
    s += name + std::string(value, 'v') + "\r\n";
  }
  return s + "\r\n";
}

// Every limit of the parser and its neighbours: one byte under and at the
// limit are served, one byte over is answered with the limit's status and the
// connection closed; the server keeps serving others throughout. Beast's own
// field store throws on a field of 64 KiB, so 64 KiB fields and trailers are
// in the table too.
TEST(HTTPServer, EachLimitAndItsNeighbours) {
  Fixture f;
  const http::Options opts;
  auto srv = listen(f, opts);
  const size_t field = opts.fieldLimit, header = opts.headerLimit, body = opts.bodyLimit;
  auto withField = [](const std::string& name, const std::string& value) {
    return "GET / HTTP/1.1\r\nHost: x\r\n" + name + ": " + value + "\r\n\r\n";
  };
  auto chunked = [](const std::string& chunks, const std::string& trailer = "") {
    return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n" + trailer + "\r\n";
  };
  auto chunk = [](size_t n) { return fmt::format("{:x}\r\n{}\r\n", n, std::string(n, 'c')); };
  auto sized = [](size_t n) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'b');
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  std::vector<Case> cases;
  for (long d : {-1, 0, 1}) {
    const int over = d > 0 ? 431 : 200;
    cases.push_back({"field value limit" + std::to_string(d), withField("X-A", std::string(field + d, 'a')), over});
    cases.push_back({"field name limit" + std::to_string(d), withField(std::string(field + d, 'N'), "v"), over});
    cases.push_back({"Host limit" + std::to_string(d),
                     "GET / HTTP/1.1\r\nHost: " + std::string(field + d, 'h') + "\r\n\r\n", over});
    cases.push_back({"trailer limit" + std::to_string(d),
                     chunked(chunk(3), "X-T: " + std::string(field + d, 't') + "\r\n"), over});
    cases.push_back({"header total" + std::to_string(d), requestWithHeaderOfSize(header + d), over});
    const int tooBig = d > 0 ? 413 : 200;
    cases.push_back({"body" + std::to_string(d), sized(body + d), tooBig});
    cases.push_back({"one chunk" + std::to_string(d), chunked(chunk(body + d)), tooBig});
    cases.push_back({"chunks" + std::to_string(d), chunked(chunk(body / 2) + chunk(body / 2 + d)), tooBig});
  }
  for (size_t n : {65533ul, 65534ul, 65536ul, 70000ul}) {
    cases.push_back({"field value of " + std::to_string(n), withField("X-A", std::string(n, 'a')), 431});
    cases.push_back({"field name of " + std::to_string(n), withField(std::string(n, 'N'), "v"), 431});
    cases.push_back({"trailer of " + std::to_string(n), chunked(chunk(1), "X-T: " + std::string(n, 't') + "\r\n"), 431});
  }
  cases.push_back({"chunk size beyond 64 bits", chunked("1" + std::string(17, '0') + "\r\n"), 400});
  for (long d : {-1, 0, 1})
    cases.push_back({"chunk extension limit" + std::to_string(d),
                     chunked("1;" + std::string(field + d - 1, 'e') + "\r\nc\r\n"), d > 0 ? 400 : 200});
  cases.push_back({"chunk extension beyond the buffer", chunked("1;" + std::string(header + 200000, 'e')), 431});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv->port());
    conn.send(c.request);
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r->headers["connection"], "close");
      EXPECT_TRUE(conn.closedWithin(3s));
    }
    auto ok = roundTrip(srv->port(), get("/still"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
  }
}

// Framing as HTTP/1.1 requires it: anything that lets two parties see a
// request's end in different places is refused and the connection closed,
// so a request smuggled after it is never answered.
TEST(HTTPServer, RefusesAmbiguousFraming) {
  Fixture f;
  auto srv = listen(f);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"unknown coding with a length", "Transfer-Encoding: xchunked\r\nContent-Length: 0\r\n", 400},
      {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\n", 400},
      {"two coding fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"unknown coding alone", "Transfer-Encoding: gzip\r\n", 400},
      {"a coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"no Host", "", 400},
      {"two Hosts", "Host: x\r\nHost: y\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv->port());
    const bool host = c.head.find("Host:") != std::string::npos || c.name == "no Host";
    conn.send("POST /first HTTP/1.1\r\n" + std::string(host ? "" : "Host: x\r\n") + c.head + "\r\n0\r\n\r\n" + smuggled);
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_TRUE(conn.closedWithin(3s));
    EXPECT_EQ(conn.pending().find("smuggled"), std::string::npos);
  }
  // What stays allowed: chunked alone, mixed case and blanks, and HTTP/1.0 without a Host.
  for (const std::string& ok : std::vector<std::string>{
           "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  Chunked \r\n\r\n3\r\nabc\r\n0\r\n\r\n",
           "POST /c HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"}) {
    SCOPED_TRACE(ok);
    auto r = roundTrip(srv->port(), ok);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "POST /c abc");
  }
}

// The time limits that free connections: idle keep-alive, a body that stops
// moving and an answer the client does not read. A body that keeps moving is
// read to its end however long it takes.
TEST(HTTPServer, TimeLimitsCloseIdleAndStalledConnections) {
  Fixture f;
  http::Options opts;
  opts.idleTimeout = 300ms;
  opts.bodyTimeout = 300ms;
  opts.writeTimeout = 300ms;
  auto srv = listen(f, opts);

  RawConn idle(srv->port());
  ASSERT_TRUE(idle.send(get("/a")));
  ASSERT_TRUE(idle.read());
  const auto idleStart = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closedWithin(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - idleStart, 250ms);

  RawConn stalled(srv->port());
  ASSERT_TRUE(stalled.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(stalled.closedWithin(3s));

  RawConn moving(srv->port());
  ASSERT_TRUE(moving.send("POST /m HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n"));
  for (char c : std::string("abcdefgh")) {
    std::this_thread::sleep_for(100ms);  // 800 ms in all, each piece within the limit
    ASSERT_TRUE(moving.send(std::string(1, c)));
  }
  auto r = moving.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /m abcdefgh");

  RawConn unread(srv->port());
  ASSERT_TRUE(unread.send(get("/big")));
  bool freed = false;
  for (int i = 0; i < 60 && !freed; ++i) {
    std::this_thread::sleep_for(100ms);
    freed = srv->openConnections() <= 1;  // the moving connection may still be idle
  }
  EXPECT_TRUE(freed) << srv->openConnections() << " connections open";
}

TEST(HTTPServer, ClosesClientThatDribblesItsHeaderButKeepsIdleConnections) {
  Fixture f;
  auto srv = listen(f);

  RawConn idle(srv->port());
  ASSERT_TRUE(idle.send(get("/first")));
  ASSERT_TRUE(idle.read());

  RawConn slow(srv->port());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.send("GET /dribble HTTP/1.1\r\n"));
  bool closed = false;
  for (int i = 0; i < 9 && !closed; ++i) {
    closed = slow.closedWithin(1s);
    if (!closed) slow.send("X-Slow-" + std::to_string(i) + ": y\r\n");
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(elapsed, 4500ms);
  EXPECT_LE(elapsed, 8s);

  // Well within the idle limit, the keep-alive connection made before still serves.
  ASSERT_TRUE(idle.send(get("/second")));
  auto r = idle.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /second ");
}

// The header deadline of a later request starts at its first byte, never
// while the connection merely sits idle. The reactor now and then wakes a
// readiness wait on a keep-alive connection with nothing to read; a deadline
// armed then ran out before the client's next request. Many connections, each
// idle for longer than the deadline between two requests, on both the inline
// and the worker path, make such a wake-up likely.
TEST(HTTPServer, IdleTimeBetweenRequestsNeverCountsTowardsTheHeaderDeadline) {
  Fixture f;
  http::Options opts;
  opts.headerTimeout = 20ms;
  opts.runInline = [](const http::Request& r) { return startsWith(r.path, "/inline"); };
  auto srv = listen(f, opts);

  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      const std::string prefix = t % 2 ? "/inline/" : "/worker/";
      for (int i = 0; i < 100; ++i) {
        RawConn c(srv->port());
        auto first = c.send(get(prefix + "first")) ? c.read() : std::nullopt;
        std::this_thread::sleep_for(25ms);
        auto second = c.send(get(prefix + "second")) ? c.read() : std::nullopt;
        if (!first || !second || second->body != "GET " + prefix + "second ") ++failures;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(HTTPServer, HoldsAThousandIdleConnectionsAndStillAnswers) {
  Fixture f;
  auto srv = listen(f);
  std::vector<RawConn> conns;
  conns.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    conns.emplace_back(srv->port());
    ASSERT_TRUE(conns.back().ok());
    ASSERT_TRUE(conns.back().send(get("/c" + std::to_string(i))));
  }
  for (int i = 0; i < 1000; ++i) {
    auto r = conns[i].read();
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->body, "GET /c" + std::to_string(i) + " ");
  }
  EXPECT_GE(srv->openConnections(), 1000u);
  auto fresh = roundTrip(srv->port(), get("/fresh"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  // Old idle connections still work too.
  for (int i : {0, 499, 999}) {
    ASSERT_TRUE(conns[i].send(get("/again")));
    auto r = conns[i].read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /again ");
  }
}

// At the cap a new connection makes room: the longest-idle keep-alive
// connection goes first, then the one that has waited longest on its client;
// connections running a handler are never closed for it, so only when all
// are busy is the new one refused.
TEST(HTTPServer, AtTheCapClosesTheLongestIdleThenTheLongestWaitingConnection) {
  Fixture f;
  http::Options opts;
  opts.maxConnections = 3;
  auto srv = listen(f, opts);
  std::vector<RawConn> conns;
  for (int i = 0; i < 3; ++i) {
    conns.emplace_back(srv->port());
    ASSERT_TRUE(conns.back().send(get("/k")));
    ASSERT_TRUE(conns.back().read());
    std::this_thread::sleep_for(20ms);  // idle since different times
  }
  // conns[1] now waits on its client: half a header.
  ASSERT_TRUE(conns[1].send("GET /half HTTP/1.1\r\n"));
  std::this_thread::sleep_for(50ms);

  // Newcomers are served; each closes the longest-idle keep-alive connection.
  std::vector<RawConn> fresh;
  auto admit = [&](const std::string& target) {
    fresh.emplace_back(srv->port());
    return fresh.back().send(get(target));
  };
  ASSERT_TRUE(admit("/n0"));
  ASSERT_TRUE(fresh[0].read());
  EXPECT_TRUE(conns[0].closedWithin(3s));
  ASSERT_TRUE(admit("/n1"));
  ASSERT_TRUE(fresh[1].read());
  EXPECT_TRUE(conns[2].closedWithin(3s));  // older than the idle fresh[0]
  ASSERT_TRUE(admit("/n2"));
  ASSERT_TRUE(fresh[2].read());
  EXPECT_TRUE(fresh[0].closedWithin(3s));
  // fresh[1] and fresh[2] start handlers; with no idle connection left, the
  // one stalled in its header makes room.
  ASSERT_TRUE(fresh[1].send(get("/slow")));
  ASSERT_TRUE(fresh[2].send(get("/slow")));
  ASSERT_TRUE(f.gate.waitForWaiting(2, 5s));
  ASSERT_TRUE(admit("/slow"));
  ASSERT_TRUE(f.gate.waitForWaiting(3, 5s));
  EXPECT_TRUE(conns[1].closedWithin(3s));

  // Three handlers running: nothing can be closed, so a fourth connection is refused.
  RawConn extra(srv->port());
  EXPECT_TRUE(extra.closedWithin(3s));
  f.gate.release();
  for (int i : {1, 2, 3}) {
    auto r = fresh[i].read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
}

TEST(HTTPServer, BlockingHandlersDoNotStallOtherRequests) {
  Fixture f;
  auto srv = listen(f);
  std::vector<std::thread> clients;
  std::atomic<int> slowDone{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      auto r = roundTrip(srv->port(), get("/slow"));
      if (r && r->status == 200) ++slowDone;
    });
  }
  ASSERT_TRUE(f.gate.waitForWaiting(8, 10s));
  for (int i = 0; i < 5; ++i) {
    auto r = roundTrip(srv->port(), get("/healthz"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /healthz ");
  }
  EXPECT_EQ(slowDone.load(), 0);
  f.gate.release();
  for (auto& t : clients) t.join();
  EXPECT_EQ(slowDone.load(), 8);
}

TEST(HTTPServer, SignalsClientDisconnectToRunningHandler) {
  Fixture f;
  auto srv = listen(f);
  {
    RawConn c(srv->port());
    ASSERT_TRUE(c.send(get("/watch")));
    std::this_thread::sleep_for(200ms);
  }  // closed while the handler runs
  for (int i = 0; i < 100 && f.watchDone == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.watchDone.load(), 1);
  EXPECT_TRUE(f.sawClientGone.load());
}

TEST(HTTPServer, HalfClosedClientIsSignalledYetStillGetsItsAnswer) {
  Fixture f;
  auto srv = listen(f);
  RawConn c(srv->port());
  ASSERT_TRUE(c.send(get("/watch")));
  c.shutdownWrite();
  auto r = c.read(15s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /watch ");
  EXPECT_EQ(r->headers["connection"], "close");
  EXPECT_TRUE(f.sawClientGone.load());
  EXPECT_TRUE(c.closedWithin(3s));
}

TEST(HTTPServer, ShutdownWaitsForRunningRequestsUpToTheLimit) {
  Fixture f;
  auto srv = listen(f);
  std::thread serving([&] { EXPECT_TRUE(srv->serve().ok()); });

  RawConn idle(srv->port());
  ASSERT_TRUE(idle.send(get("/idle")));
  ASSERT_TRUE(idle.read());

  std::optional<testing::RawResponse> slowAnswer;
  std::thread slow([&] { slowAnswer = roundTrip(srv->port(), get("/slow")); });
  ASSERT_TRUE(f.gate.waitForWaiting(1, 10s));

  auto err = srv->shutdown(300ms);
  EXPECT_EQ(err.message(), "context deadline exceeded");
  serving.join();
  // The idle connection was closed; new connections are refused.
  EXPECT_TRUE(idle.closedWithin(2s));
  RawConn late;
  EXPECT_FALSE(late.connectTo(srv->port()) && late.send(get("/late")) && late.read(1s));

  // The running request still completes, marked as the connection's last.
  f.gate.release();
  slow.join();
  ASSERT_TRUE(slowAnswer);
  EXPECT_EQ(slowAnswer->status, 200);
  EXPECT_EQ(slowAnswer->headers["connection"], "close");
  EXPECT_TRUE(srv->shutdown(2s).ok());
}

TEST(HTTPServer, ShutdownWithOnlyIdleConnectionsSucceeds) {
  Fixture f;
  auto srv = listen(f);
  std::vector<RawConn> conns;
  for (int i = 0; i < 5; ++i) {
    conns.emplace_back(srv->port());
    ASSERT_TRUE(conns.back().send(get("/i")));
    ASSERT_TRUE(conns.back().read());
  }
  RawConn fresh(srv->port());  // connected, nothing sent yet
  EXPECT_TRUE(srv->shutdown(5s).ok());
  EXPECT_EQ(srv->openConnections(), 0u);
  for (auto& c : conns) EXPECT_TRUE(c.closedWithin(1s));
  EXPECT_TRUE(srv->serve().ok());
}

TEST(HTTPServer, ListenErrors) {
  Fixture f;
  auto srv = listen(f);
  std::string busy = "127.0.0.1:" + std::to_string(srv->port());
  auto [second, err] = http::HTTPServer::listen(busy, f.handler());
  EXPECT_FALSE(second);
  EXPECT_EQ(err.message(), "listen tcp " + busy + ": bind: address already in use");

  struct Case {
    const char* address;
    const char* message;
  };
  for (const auto& tc : std::vector<Case>{
           {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
           {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
           {"127.0.0.1:http", "listen tcp: address 127.0.0.1:http: invalid port"},
           {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
       }) {
    auto [s, e] = http::HTTPServer::listen(tc.address, f.handler());
    EXPECT_FALSE(s) << tc.address;
    EXPECT_EQ(e.message(), tc.message) << tc.address;
  }
}

TEST(HTTPServer, BarePortListensOnAllInterfaces) {
  Fixture f;
  auto [srv, err] = http::HTTPServer::listen(":0", f.handler());
  ASSERT_TRUE(err.ok()) << err.message();
  auto r = roundTrip(srv->port(), get("/any"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /any ");
}

TEST(HTTPServer, ListensOnIPv6Loopback) {
  Fixture f;
  auto [srv, err] = http::HTTPServer::listen("[::1]:0", f.handler());
  if (!err.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << err.message();
  EXPECT_EQ(srv->address(), "[::1]:" + std::to_string(srv->port()));
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(srv->port());
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = get("/six");
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  while (got.find("GET /six ") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_NE(got.find("GET /six "), std::string::npos);
}

TEST(HTTPServer, HandlerExceptionBecomesServerError) {
  auto [srv, err] = http::HTTPServer::listen(
      "127.0.0.1:0", [](const http::Request&, http::Response&) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(err.ok());
  auto r = roundTrip(srv->port(), get("/x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
}

TEST(HTTPServer, InlineRequestsAnswerWhileEveryWorkerIsBusy) {
  Fixture f;
  http::Options opts;
  opts.maxWorkers = 1;
  std::atomic<int> asked{0};
  opts.runInline = [&](const http::Request& r) {
    ++asked;
    return r.path == "/probe";
  };
  auto srv = listen(f, opts);
  std::thread blocked([&] { roundTrip(srv->port(), get("/slow")); });
  ASSERT_TRUE(f.gate.waitForWaiting(1, 10s));

  // The one worker is held, yet the inline route answers, several times on
  // one keep-alive connection and with its query intact.
  RawConn c(srv->port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(get("/probe?n=" + std::to_string(i))));
    auto r = c.read(3s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "GET /probe ");
    EXPECT_EQ(r->headers["x-query"], "n=" + std::to_string(i));
  }
  // A pooled route queues behind the held worker.
  RawConn pooled(srv->port());
  ASSERT_TRUE(pooled.send(get("/queued")));
  EXPECT_FALSE(pooled.read(300ms));
  f.gate.release();
  blocked.join();
  auto late = pooled.read(5s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "GET /queued ");
  EXPECT_GE(asked.load(), 5);
}

TEST(HTTPServer, InlineHandlerExceptionBecomesServerErrorAndConnectionLives) {
  http::Options opts;
  opts.runInline = [](const http::Request&) { return true; };
  auto [srv, err] = http::HTTPServer::listen(
      "127.0.0.1:0",
      [](const http::Request& r, http::Response& w) {
        if (r.path == "/boom") throw std::runtime_error("boom");
        w.body = "fine";
      },
      opts);
  ASSERT_TRUE(err.ok());
  RawConn c(srv->port());
  ASSERT_TRUE(c.send(get("/boom") + get("/ok")));
  auto bad = c.read();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  auto good = c.read();
  ASSERT_TRUE(good);
  EXPECT_EQ(good->body, "fine");
}

TEST(HTTPServer, AnswerFramingFromHandlerFields) {
  auto page = std::make_shared<const std::string>(std::string(100000, 'p'));
  for (bool inlineRun : {false, true}) {
    http::Options opts;
    opts.runInline = [inlineRun](const http::Request&) { return inlineRun; };
    auto [srv, err] = http::HTTPServer::listen(
        "127.0.0.1:0",
        [&](const http::Request& r, http::Response& w) {
          if (r.path == "/shared") {
            w.body = "ignored";
            w.sharedBody = page;
          } else if (r.path == "/close") {
            w.headers.set("Connection", "close");
            w.body = "bye";
          } else if (r.path == "/crlf") {
            w.headers.set("X-Note", "a\r\nSet-Cookie: evil=1");
            w.headers.set("Content-Length", "999");
            w.body = "ok";
          } else if (r.path == "/nocontent") {
            w.status = 204;
            w.body = "dropped";
          }
        },
        opts);
    ASSERT_TRUE(err.ok());
    SCOPED_TRACE(inlineRun ? "inline" : "pooled");

    RawConn c(srv->port());
    // A shared page goes out in place of the body; HEAD tells its length only.
    ASSERT_TRUE(c.send(get("/shared") + get("/shared", "HEAD") + get("/crlf") + get("/nocontent") + get("/close")));
    auto shared = c.read();
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->body, *page);
    auto head = c.read(5s, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->headers["content-length"], "100000");
    // Line breaks in a value cannot start a header of their own, and the
    // length is the server's.
    auto crlf = c.read();
    ASSERT_TRUE(crlf);
    EXPECT_EQ(crlf->headers.count("set-cookie"), 0u);
    EXPECT_EQ(crlf->headers["x-note"], "a  Set-Cookie: evil=1");
    EXPECT_EQ(crlf->headers["content-length"], "2");
    EXPECT_EQ(crlf->body, "ok");
    // 204 carries neither body nor length.
    auto empty = c.read();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 204);
    EXPECT_EQ(empty->headers.count("content-length"), 0u);
    EXPECT_EQ(empty->headers.count("content-type"), 0u);
    // A handler asking to close gets the connection closed after its answer.
    auto last = c.read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, "bye");
    EXPECT_EQ(last->headers["connection"], "close");
    EXPECT_TRUE(c.closedWithin(3s));
  }
}

TEST(HTTPServer, HeaderDeadlineRunsFromTheFirstByteOnABusyConnection) {
  Fixture f;
  http::Options opts;
  opts.headerTimeout = 1000ms;
  auto srv = listen(f, opts);
  RawConn c(srv->port());
  // Quick requests for longer than the limit keep moving the deadline.
  auto busyUntil = std::chrono::steady_clock::now() + 1500ms;
  int served = 0;
  while (std::chrono::steady_clock::now() < busyUntil) {
    ASSERT_TRUE(c.send(get("/q")));
    ASSERT_TRUE(c.read(2s)) << served;
    ++served;
    std::this_thread::sleep_for(20ms);
  }
  // Then a header that never ends: closed about one limit after its first byte.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.send("GET /dribble HTTP/1.1\r\n"));
  EXPECT_TRUE(c.closedWithin(4s));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LE(elapsed, 2500ms);
}

TEST(Headers, SetReplacesCaseInsensitivelyAndKeepsOrder) {
  http::Headers h;
  h.add("A", "1");
  h.add("content-type", "x");
  h.add("B", "2");
  h.add("Content-Type", "y");
  h.set("Content-Type", "z");
  ASSERT_EQ(h.fields().size(), 3u);
  EXPECT_EQ(h.fields()[1].first, "Content-Type");
  EXPECT_EQ(h.fields()[1].second, "z");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "z");
  h.set("b", "3");
  ASSERT_EQ(h.fields().size(), 3u);
  EXPECT_EQ(h.fields()[2].first, "b");
  EXPECT_EQ(h.get("B"), "3");
  h.set("New", "4");
  EXPECT_EQ(h.fields().back().first, "New");
  h.remove("a");
  EXPECT_FALSE(h.has("A"));
  EXPECT_EQ(h.get("missing"), "");
}

}  // namespace
}  // namespace qv
