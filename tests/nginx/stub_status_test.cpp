/*
 * Checks how an nginx stub_status page becomes an NginxStubStatus record, in three layers.
 * ParseNginxStubStatus is fed literal pages, fetchNginxStatus gets its pages over HTTP from a
 * scripted loopback server or a running nginx, and pollNginxStatus stores its results in a State
 * from a worker thread. The parser leaves Up true even when it reports an error; the fetch layer
 * turns that error into Up false and LastError. Tests with a worker poll the store with
 * waitForRecord, since the worker writes at its own pace.
 */
#include "nginx/stub_status.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/loopback_http_server.h"
#include "nginx/nginx_instance.h"
#include "telemetry/state.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using qv::testing::LoopbackHTTPServer;

// The fields follow the order in which the page prints its numbers, and the tables fill them by
// position, so reordering them would silently change what the rows expect.
struct Counters {
  uint64_t active, accepts, handled, requests, reading, writing, waiting;
};

// Uses EXPECT, not ASSERT, so one failing case shows its other wrong counters too; `where` names
// the case in the message.
void expectCounters(const NginxStubStatus& s, const Counters& c, const std::string& where) {
  EXPECT_EQ(s.Active, c.active) << where;
  EXPECT_EQ(s.Accepts, c.accepts) << where;
  EXPECT_EQ(s.Handled, c.handled) << where;
  EXPECT_EQ(s.Requests, c.requests) << where;
  EXPECT_EQ(s.Reading, c.reading) << where;
  EXPECT_EQ(s.Writing, c.writing) << where;
  EXPECT_EQ(s.Waiting, c.waiting) << where;
}

TEST(ParseNginxStubStatus, Pages) {
  struct Case {
    std::string name;
    std::string page;
    Counters want;
    std::string error;
  };
  const std::string canonical =
      "Active connections: 2 \nserver accepts handled requests\n 10 10 25 \nReading: 0 Writing: 1 Waiting: 1 \n";
  // Parsing goes line by line in page order and keeps what it read before the missing part: the
  // page without a reading line still yields 4, 5, 6 and 7 next to its error. The counter line is
  // found by its shape, so the header above it may be absent, as in the row with four numbers.
  const Case cases[] = {
      {"canonical", canonical, {2, 10, 10, 25, 0, 1, 1}, ""},
      {"crlf and tabs",
       "Active connections:\t7\r\nserver accepts handled requests\r\n\t100\t99  98\t\r\nReading:\t1\tWriting: 2  "
       "Waiting:\t3\r\n",
       {7, 100, 99, 98, 1, 2, 3}, ""},
      {"only the first line", "Active connections: 3\n", {3, 0, 0, 0, 0, 0, 0}, "missing accepts/handled/requests"},
      {"no reading line", "Active connections: 4\nserver accepts handled requests\n 5 6 7\n", {4, 5, 6, 7, 0, 0, 0},
       "missing reading/writing/waiting"},
      {"garbage", "<html><body>502 Bad Gateway</body></html>", {0, 0, 0, 0, 0, 0, 0}, "missing Active connections"},
      {"empty", "", {0, 0, 0, 0, 0, 0, 0}, "missing Active connections"},
      // Counter line must stand alone on its line: four numbers do not match.
      {"four numbers", "Active connections: 1\n 1 2 3 4\nReading: 0 Writing: 0 Waiting: 0\n", {1, 0, 0, 0, 0, 0, 0},
       "missing accepts/handled/requests"},
      // A number beyond 64 bits reads as 0, the others still count.
      {"overflow",
       "Active connections: 99999999999999999999\nserver accepts handled requests\n 18446744073709551615 "
       "18446744073709551616 3\nReading: 0 Writing: 1 Waiting: 2\n",
       {0, 18446744073709551615ull, 0, 3, 0, 1, 2}, ""},
      {"negative is not a number", "Active connections: -1\n", {0, 0, 0, 0, 0, 0, 0}, "missing Active connections"},
  };
  for (const auto& c : cases) {
    // Taken before the call, so the later check proves that UpdatedAt was set during this parse
    // and not left at zero.
    Time before = now();
    auto [s, err] = ParseNginxStubStatus(c.page);
    EXPECT_EQ(err.message(), c.error) << c.name;
    expectCounters(s, c.want, c.name);
    EXPECT_TRUE(s.Up) << c.name;  // the caller decides what a failed parse means
    EXPECT_EQ(s.LastError, "") << c.name;
    EXPECT_GE(s.UpdatedAt, before) << c.name;
  }
}

TEST(ParseNginxStubStatus, RealPageWithTrailingBlanks) {
  // Binary mode keeps line ends and trailing blanks exactly as they are in the fixture.
  std::ifstream in(std::string(QV_FIXTURES_DIR) + "/real-stub-status.txt", std::ios::binary);
  std::string page((std::istreambuf_iterator<char>(in)), {});
  // A fixture that cannot be opened gives an empty string; stopping here reports that instead of a
  // confusing parse error.
  ASSERT_FALSE(page.empty());
  auto [s, err] = ParseNginxStubStatus(page);
  ASSERT_TRUE(err.ok()) << err.message();
  expectCounters(s, {2, 77, 77, 90, 0, 1, 1}, "fixture");
}

TEST(ParseU64, Table) {
  struct Case {
    std::string text;
    uint64_t want;
  };
  // The whole text must be digits within 64 bits, otherwise the result is 0. 18446744073709551615
  // is the largest value that fits, and one more gives 0. A caller cannot tell a refused text from
  // a real "0".
  for (const Case& c : std::vector<Case>{{"0", 0},
                                         {"42", 42},
                                         {"007", 7},
                                         {"18446744073709551615", 18446744073709551615ull},
                                         {"18446744073709551616", 0},
                                         {"", 0},
                                         {"-1", 0},
                                         {"+1", 0},
                                         {"1.5", 0},
                                         {" 1", 0},
                                         {"12a", 0}}) {
    EXPECT_EQ(parseU64(c.text), c.want) << c.text;
  }
}

// Pages served by a scripted server.
void servePages(const std::string& path, int fd, const std::atomic<bool>& stopping) {
  const std::string good =
      "Active connections: 2 \nserver accepts handled requests\n 10 10 25 \nReading: 0 Writing: 1 Waiting: 1 \n";
  // The result matters only to the branches that go on sending: a failed send means the client has
  // hung up.
  auto send = [fd](std::string_view d) { return LoopbackHTTPServer::sendAll(fd, d); };
  if (path == "/good") {
    send(LoopbackHTTPServer::response(200, "OK", good));
  } else if (path == "/moved") {
    // The answer carries no counters itself, so the good values expected for this path prove that
    // the redirect was followed.
    send(LoopbackHTTPServer::response(302, "Found", "", "Location: /good\r\n"));
  } else if (path == "/garbage") {
    send(LoopbackHTTPServer::response(200, "OK", "Active connections: 5\nnothing else here\n"));
  } else if (path == "/huge-good-start") {
    // A valid page followed by megabytes of filler: the first 64 KiB decide.
    send(LoopbackHTTPServer::response(200, "OK", good + std::string(3 << 20, 'z')));
  } else if (path == "/huge-late-states") {
    // The last line begins past the 64 KiB that are read.
    std::string body = "Active connections: 2\n 1 2 3\n" + std::string(70000, ' ') + "\nReading: 1 Writing: 1 Waiting: 1\n";
    // The two leading lines take 22 + 7 bytes, then come 70000 blanks and a newline, so "Reading"
    // begins at offset 70030, past the 65536 bytes that are read. The counters before it still
    // arrive.
    send(LoopbackHTTPServer::response(200, "OK", body));
  } else if (path == "/endless") {
    // Without a Content-Length the body ends only when the connection closes, which this branch
    // puts off, so the client has to stop at its own size limit.
    if (!send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + good)) return;
    std::string filler(8192, '.');
    // Two ways out: the server is shutting down, or the client closed the connection. Without the
    // first, a client that kept reading would hold up the shutdown.
    while (!stopping && send(filler)) {
    }
  } else if (path == "/trickle") {
    // One blank every 100 ms keeps the connection busy but far from the size limit, so a limit on
    // the total time is what has to end the request.
    if (!send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nActive connections: 1\n")) return;
    while (!stopping && send(" ")) std::this_thread::sleep_for(100ms);
  } else if (path == "/forbidden") {
    // The body is a valid page on purpose: only the status code can make this answer fail.
    send(LoopbackHTTPServer::response(403, "Forbidden", good));
  } else {
    send(LoopbackHTTPServer::response(404, "Not Found", "nope"));
  }
}

TEST(FetchNginxStatus, OutcomesByAnswer) {
  LoopbackHTTPServer server{servePages};
  struct Case {
    std::string path;
    bool up;
    Counters want;
    std::string error;
  };
  const Case cases[] = {
      {"/good", true, {2, 10, 10, 25, 0, 1, 1}, ""},
      {"/moved", true, {2, 10, 10, 25, 0, 1, 1}, ""},
      {"/garbage", false, {5, 0, 0, 0, 0, 0, 0}, "missing accepts/handled/requests"},
      {"/huge-good-start", true, {2, 10, 10, 25, 0, 1, 1}, ""},
      {"/huge-late-states", false, {2, 1, 2, 3, 0, 0, 0}, "missing reading/writing/waiting"},
      {"/endless", true, {2, 10, 10, 25, 0, 1, 1}, ""},
      // A non-2xx answer never counts, even with a valid page in its body.
      {"/forbidden", false, {0, 0, 0, 0, 0, 0, 0}, "403 Forbidden"},
      {"/missing", false, {0, 0, 0, 0, 0, 0, 0}, "404 Not Found"},
  };
  // A failed parse keeps the counters read so far (/garbage still gives 5 active), while a refused
  // status leaves them at zero.
  for (const auto& c : cases) {
    Time before = now();
    NginxStubStatus s = fetchNginxStatus({}, server.url(c.path));
    EXPECT_EQ(s.Up, c.up) << c.path;
    EXPECT_EQ(s.LastError, c.error) << c.path;
    expectCounters(s, c.want, c.path);
    EXPECT_GE(s.UpdatedAt, before) << c.path;
  }
}

TEST(FetchNginxStatus, NeverEndingSlowPageEndsAtThreeSeconds) {
  LoopbackHTTPServer server{servePages};
  std::string url = server.url("/trickle");
  auto start = std::chrono::steady_clock::now();
  NginxStubStatus s = fetchNginxStatus({}, url);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(s.Up);
  EXPECT_EQ(s.LastError, "Get \"" + url + "\": context deadline exceeded");
  // The first line with its count of 1 was sent at once, yet the counter stays 0: a body that ends
  // in a timeout is not parsed in part.
  EXPECT_EQ(s.Active, 0u);
  // The lower bound leaves 100 ms of slack below the three seconds; the upper one is wide, for
  // loaded machines.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 15s);
}

TEST(FetchNginxStatus, TransportFailuresAndBadURLs) {
  // The test relies on nothing listening on this port when the fetch dials it.
  int port = qv::testing::freePort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/nginx_status";
  NginxStubStatus s = fetchNginxStatus({}, url);
  EXPECT_FALSE(s.Up);
  EXPECT_EQ(s.LastError, "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                             ": connect: connection refused");
  EXPECT_FALSE(s.UpdatedAt.isZero());

  NginxStubStatus bad = fetchNginxStatus({}, "gopher://127.0.0.1/x");
  EXPECT_FALSE(bad.Up);
  EXPECT_EQ(bad.LastError, "Get \"gopher://127.0.0.1/x\": unsupported protocol scheme \"gopher\"");
}

class StubStatusWithNginx : public ::testing::Test {
 protected:
  // Must stay declared before nginx_: members are built in this order and destroyed in reverse, so
  // the directory exists when nginx_ takes its path and is still there when nginx_ is torn down.
  qv::testing::TempDir dir_;
  qv::testing::NginxInstance nginx_{dir_.path()};
};

TEST_F(StubStatusWithNginx, ReadsTheRealPageThenSeesNginxGone) {
  ASSERT_TRUE(nginx_.start());
  // Traffic so the counters are not trivially zero.
  for (int i = 0; i < 3; i++) nginx_.get("/healthz");
  NginxStubStatus s = fetchNginxStatus({}, nginx_.url("/nginx_status"));
  ASSERT_TRUE(s.Up) << s.LastError;
  EXPECT_EQ(s.LastError, "");
  EXPECT_GE(s.Active, 1u);  // the poll itself
  // Three /healthz requests plus the poll itself make at least 4.
  EXPECT_GE(s.Requests, 4u);
  EXPECT_GE(s.Accepts, s.Active);
  // nginx counts a connection as accepted but not handled only when it has to drop it, for
  // instance at a connection limit, which this light traffic does not reach.
  EXPECT_EQ(s.Handled, s.Accepts);
  EXPECT_GE(s.Writing, 1u);

  nginx_.stop();
  NginxStubStatus down = fetchNginxStatus({}, nginx_.url("/nginx_status"));
  EXPECT_FALSE(down.Up);
  EXPECT_NE(down.LastError.find("connection refused"), std::string::npos) << down.LastError;
  expectCounters(down, {0, 0, 0, 0, 0, 0, 0}, "down");
}

// Waits until `pred` holds on the store's stub_status record.
template <typename Pred>
bool waitForRecord(State& st, Pred pred) {
  // 400 tries 25 ms apart give a limit of about 10 seconds, enough for several polls at the
  // one-second interval used below.
  for (int i = 0; i < 400; i++) {
    if (pred(st.NginxStatus())) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

TEST_F(StubStatusWithNginx, WorkerStoresEachPollAndStopsOnRequest) {
  ASSERT_TRUE(nginx_.start());
  Config cfg = DefaultConfig();
  cfg.NginxStatusURL = nginx_.url("/nginx_status");
  cfg.PollIntervalSeconds = 1;
  auto state = NewState(cfg);
  EXPECT_FALSE(state->NginxStatus().Up);
  EXPECT_TRUE(state->NginxStatus().UpdatedAt.isZero());

  // Declared after state and cfg, which it uses by reference: if an ASSERT returns early, the
  // jthread is destroyed first, which requests a stop and joins before they go away.
  std::jthread worker([&](std::stop_token st) { pollNginxStatus(st, *state, cfg); });
  // The first poll runs at once.
  ASSERT_TRUE(waitForRecord(*state, [](const NginxStubStatus& s) { return s.Up; }));
  uint64_t firstRequests = state->NginxStatus().Requests;
  // Later ticks keep replacing the record: the request counter grows with each poll.
  ASSERT_TRUE(waitForRecord(*state, [&](const NginxStubStatus& s) { return s.Requests > firstRequests; }));

  nginx_.stop();
  ASSERT_TRUE(waitForRecord(*state, [](const NginxStubStatus& s) { return !s.Up; }));
  NginxStubStatus down = state->NginxStatus();
  EXPECT_NE(down.LastError.find("connection refused"), std::string::npos) << down.LastError;
  // A failed poll replaces the record as a whole; the last good counters are not carried over.
  EXPECT_EQ(down.Requests, 0u);

  worker.request_stop();
  worker.join();
  // Nothing is stored after the worker returned.
  NginxStubStatus last = state->NginxStatus();
  // Longer than the one-second interval, so a worker still polling would store a record with a
  // newer UpdatedAt and break the comparison.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(state->NginxStatus(), last);
}

TEST(PollNginxStatus, NonPositiveIntervalFallsBackToFiveSeconds) {
  LoopbackHTTPServer server{servePages};
  Config cfg = DefaultConfig();
  cfg.NginxStatusURL = server.url("/good");
  cfg.PollIntervalSeconds = 0;
  auto state = NewState(cfg);
  std::jthread worker([&](std::stop_token st) { pollNginxStatus(st, *state, cfg); });
  ASSERT_TRUE(waitForRecord(*state, [](const NginxStubStatus& s) { return s.Up; }));
  // With a zero interval taken literally the worker would spin; within two
  // seconds only the first poll has run.
  std::this_thread::sleep_for(2s);
  // One hit after two seconds shows that the zero interval was replaced by a longer wait; the
  // exact length of that wait is not measured here.
  EXPECT_EQ(server.hits(), 1);
  worker.request_stop();
}

}  // namespace
}  // namespace qv
