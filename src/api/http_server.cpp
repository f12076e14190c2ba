#include "api/http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "api/beast_view.h"
#include "api/header_text.h"
#include "api/listen_address.h"
#include "api/request_parser.h"
#include "api/url.h"
#include "api/worker_pool.h"
#include "base/strings.h"

namespace qv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// An operating-system error text in the lower-case form used in messages.
std::string sysText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z'))
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

// Lets the process hold as many sockets as the hard limit allows.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Accept errors that pass by themselves (descriptor or memory shortage, a
// connection reset before it was accepted).
bool temporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
    case EINTR: case EAGAIN: case EPROTO: case EPERM: case ECONNRESET:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- server core ------------------------------------------------------------

class Session;

class ServerCore {
 public:
  ServerCore(Handler handler, Options options)
      : opts(options),
        handler(std::move(handler)),
        ioc(static_cast<int>(options.ioThreads ? options.ioThreads : 1)),
        acceptStrand(asio::make_strand(ioc)),
        acceptor(acceptStrand),
        backoff(acceptStrand),
        pool(options.maxWorkers) {}
  ~ServerCore();

  Error open(std::string_view address);
  void start();
  void accept();
  void onAccept(const boost::system::error_code& ec, tcp::socket socket);
  std::shared_ptr<Session> pickVictimLocked();
  void refillVictimsLocked();
  void runIO();
  void beginShutdown();

  Options opts;
  Handler handler;
  std::string boundAddress;
  uint16_t boundPort = 0;

  // Guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  // Connections to close at the cap, best last, each with when it last moved
  // as seen then: refilled by one scan, so a flood of new connections does
  // not scan every connection for each one. All are of one kind; a batch of
  // connections waiting on their clients is dropped once any connection has
  // become idle on keep-alive since (that one goes first).
  std::vector<std::pair<std::weak_ptr<Session>, int64_t>> victims;
  bool victimsWaiting = false;
  uint64_t victimsKeepAliveMark = 0;
  std::atomic<uint64_t> keepAliveEntries{0};  // times a connection became idle on keep-alive
  bool serveDone = false;
  Error serveErr;
  std::atomic<bool> shuttingDown{false};

  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::strand<asio::io_context::executor_type> acceptStrand;  // serialises the acceptor
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  std::chrono::milliseconds backoffDelay{0};
  std::vector<std::thread> ioThreads;
  WorkerPool pool;  // destroyed first: its tasks post into `ioc`
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // What the accept loop may read of a session from its own thread, to pick
  // the connection it closes at the cap.
  enum class Standing : uint8_t {
    Busy,       // a handler runs, or the connection is closing: never picked
    KeepAlive,  // idle between requests
    Waiting,    // waiting on its client: a request's first byte, header or body, or the reading of an answer
  };

  Session(ServerCore* core, tcp::socket socket)
      : core_(core),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        buffer_(static_cast<size_t>(core->opts.headerLimit) + kBufferSlack) {
    boost::system::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
    moved();
  }

  ~Session() {
    std::lock_guard lk(core_->mu);
    core_->sessions.erase(this);
    core_->cv.notify_all();
  }

  void start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->setDeadline(self->core_->opts.headerTimeout);
      self->waitFirstByte();
    });
  }

  // Closes the connection if it is between requests or still reading a header.
  void closeIfIdle() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      if (self->state_ == State::Idle || self->state_ == State::ReadingHeader) self->closeNow();
    });
  }

  // Tells a running handler that its client is no longer served.
  void abandon() { stop_.request_stop(); }

  Standing standing() const { return standing_.load(std::memory_order_relaxed); }
  // When the connection became idle, or last moved while waiting on its client.
  int64_t since() const { return since_.load(std::memory_order_relaxed); }
  // Marks the connection as chosen to make room; false when it already was.
  bool claim() { return !claimed_.exchange(true); }
  bool claimed() const { return claimed_.load(); }
  // Closes a connection chosen to make room, unless a handler has started on it meanwhile.
  void evict() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      if (self->standing() != Standing::Busy) return self->closeNow();
      self->claimed_ = false;
    });
  }

 private:
  enum class State { Idle, ReadingHeader, ReadingBody, Handling, Writing, Closing };

  // Bytes asked for by each read into the connection's buffer outside the
  // parser: the wait for a request and the watch during a handler.
  static constexpr size_t kReadSize = 4096;
  // Room in the connection's buffer beyond the header limit: the parser's
  // looser outer bound, then a body's next piece or the start of a pipelined request.
  static constexpr size_t kBufferSlack = RequestParser::kOuterSlack + 64 * 1024;

  // Moves to `s` and publishes the standing it gives: running a handler or
  // closing is busy, idle after a first request is keep-alive, the rest waits
  // on the client.
  void enter(State s) {
    state_ = s;
    const Standing st = s == State::Handling || s == State::Closing ? Standing::Busy
                        : s == State::Idle && !first_             ? Standing::KeepAlive
                                                                  : Standing::Waiting;
    moved();
    standing_.store(st, std::memory_order_relaxed);
    if (st == Standing::KeepAlive) core_->keepAliveEntries.fetch_add(1, std::memory_order_relaxed);
  }

  // Notes that the connection moved: it has been in its standing only since now.
  void moved() {
    since_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  // The connection's one time limit: the header deadline, the idle limit
  // between requests, or the limit on a body or an answer that stopped moving.
  // Moving it later keeps the pending wait, which re-arms itself when it fires
  // early; moving it earlier re-arms the timer at once.
  void setDeadline(std::chrono::milliseconds limit) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    if (timerPending_ && armedFor_ <= deadline_) return;
    armTimer();
  }

  void clearDeadline() { deadline_ = kNoDeadline; }

  void armTimer() {
    timerPending_ = true;
    armedFor_ = deadline_;
    const uint64_t gen = ++timerGen_;
    timer_.expires_at(deadline_);  // a superseded wait completes with another generation
    timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (gen != self->timerGen_) return;
      self->onDeadline(ec);
    });
  }

  void onDeadline(const boost::system::error_code& ec) {
    timerPending_ = false;
    if (ec || state_ == State::Closing || state_ == State::Handling) return;
    if (deadline_ == kNoDeadline) return;
    if (std::chrono::steady_clock::now() < deadline_) return armTimer();
    closeNow();  // idle too long, a header too slow, or a body or answer that stopped moving
  }

  void waitFirstByte() {
    if (core_->shuttingDown) return closeNow();
    if (buffer_.size() > 0) {  // a pipelined request: never counted idle
      if (!first_) setDeadline(core_->opts.headerTimeout);
      return readHeader();
    }
    enter(State::Idle);
    if (!first_) setDeadline(core_->opts.idleTimeout);
    // A read, not a readiness wait: the reactor may report a socket readable
    // with nothing to read, and a deadline armed then would run out while the
    // connection is still idle.
    socket_.async_read_some(buffer_.prepare(kReadSize),
                            [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                              if (self->state_ == State::Closing) return;
                              if (ec) return self->closeNow();
                              self->buffer_.commit(n);
                              self->waitFirstByte();
                            });
  }

  void readHeader() {
    enter(State::ReadingHeader);
    parser_.emplace(core_->opts.headerLimit, core_->opts.bodyLimit, core_->opts.fieldLimit);
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                               self->onHeader(ec);
                             });
  }

  void onHeader(const boost::system::error_code& ec) {
    if (state_ == State::Closing) return;
    first_ = false;
    if (ec) return failRead(ec);
    if (int status = framingStatus(parser_->get())) return writeError(status);
    enter(State::ReadingBody);
    if (!parser_->is_done()) setDeadline(core_->opts.bodyTimeout);
    auto& req = parser_->get();
    auto expect = sv(req[bhttp::field::expect]);
    if (!parser_->is_done() && equalFoldASCII(expect, "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                          if (self->state_ == State::Closing) return;
                          if (ec) return self->closeNow();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  // Reads the body piece by piece; each piece moves the deadline, so only a
  // body that stops moving is abandoned.
  void readBody() {
    if (parser_->is_done()) return dispatchRequest();
    bhttp::async_read_some(socket_, buffer_, *parser_,
                           [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                             if (self->state_ == State::Closing) return;
                             if (ec) return self->failRead(ec);
                             self->moved();
                             self->setDeadline(self->core_->opts.bodyTimeout);
                             self->readBody();
                           });
  }

  // A read that ended in an error: answer what the client can still use, then close.
  void failRead(const boost::system::error_code& ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return writeError(431);
    if (ec == bhttp::error::body_limit) return writeError(413);
    const bool parseError = ec.category() == make_error_code(bhttp::error::bad_method).category();
    if (parseError && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
      return writeError(400);
    closeNow();  // the client went away or a deadline passed
  }

  void dispatchRequest() {
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = sv(msg.target());
    if (startsWith(target, "http://") || startsWith(target, "https://")) {
      target.remove_prefix(target.find("://") + 3);
      size_t slash = target.find('/');
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (target.empty() || (target[0] != '/' && target != "*")) return writeError(400);
    std::string_view rawPath = target;
    if (size_t q = target.find('?'); q != std::string_view::npos) {
      rawPath = target.substr(0, q);
      req.rawQuery = std::string(target.substr(q + 1));
    }
    auto path = unescapePath(rawPath);
    if (!path) return writeError(400);
    req.path = std::move(*path);
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    req.remoteAddr = remote_;
    req.received = std::chrono::steady_clock::now();
    keepAlive_ = msg.keep_alive();
    isHead_ = msg.method() == bhttp::verb::head;
    version_ = msg.version();
    parser_.reset();

    enter(State::Handling);
    clearDeadline();
    handlerDone_ = false;
    gone_ = false;

    if (core_->opts.runInline && core_->opts.runInline(req)) {
      // Finishes before the next read, so no watch for the client going away.
      response_ = Response{};
      runHandler(*core_, req, response_);
      handlerDone_ = true;
      return writeResponse();
    }

    stop_ = std::stop_source();
    req.clientGone = stop_.get_token();

    // Watch for the client going away while the handler runs, unless the
    // client already sent more (a pipelined request waits in the buffer).
    if (buffer_.size() == 0) {
      bgReading_ = true;
      socket_.async_read_some(buffer_.prepare(kReadSize),
                              [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                                self->onBackgroundRead(ec, n);
                              });
    }

    core_->pool.submit([self = shared_from_this(), req = std::move(req)]() mutable {
      Response res;
      runHandler(*self->core_, req, res);
      asio::post(self->socket_.get_executor(),
                 [self, res = std::move(res)]() mutable { self->onHandled(std::move(res)); });
    });
  }

  // Runs the handler; an exception becomes a plain 500 answer.
  static void runHandler(ServerCore& core, const Request& req, Response& res) {
    try {
      core.handler(req, res);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: handler for %s failed: %s\n", req.path.c_str(), e.what());
      res = Response{};
      res.status = 500;
      res.body = "500 Internal Server Error";
    } catch (...) {
      res = Response{};
      res.status = 500;
      res.body = "500 Internal Server Error";
    }
  }

  void onBackgroundRead(const boost::system::error_code& ec, size_t n) {
    bgReading_ = false;
    if (ec) {
      if (ec != asio::error::operation_aborted) {
        gone_ = true;
        stop_.request_stop();
      }
    } else {
      buffer_.commit(n);
    }
    if (state_ == State::Closing) return;
    if (handlerDone_) writeResponse();
  }

  void onHandled(Response res) {
    if (state_ == State::Closing) return;
    handlerDone_ = true;
    response_ = std::move(res);
    if (bgReading_) {
      boost::system::error_code ec;
      socket_.cancel(ec);  // the background read completes and continues here
      return;
    }
    writeResponse();
  }

  void writeResponse() {
    // A client that only closed its sending side may still read the answer;
    // one that is really gone makes the write fail.
    enter(State::Writing);
    const int st = response_.status;
    const bool bodyless = st == 204 || st == 304 || (st >= 100 && st < 200);
    const std::string& body = response_.content();
    bool keep = keepAlive_ && !core_->shuttingDown && !gone_;

    // The status line and header block go out with the body in one gathered write.
    std::string& h = head_;
    h.clear();
    h.append(version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    char code[16];
    auto end = std::to_chars(code, code + sizeof code, st).ptr;
    h.append(code, end).push_back(' ');
    h.append(statusText(st)).append("\r\n");
    bool hasType = false, hasDate = false;
    for (const auto& [k, v] : response_.headers.fields()) {
      if (equalFoldASCII(k, "Content-Length") || equalFoldASCII(k, "Transfer-Encoding")) continue;
      if (equalFoldASCII(k, "Connection")) {
        if (hasCloseToken(v)) keep = false;
        continue;
      }
      hasType = hasType || equalFoldASCII(k, "Content-Type");
      hasDate = hasDate || equalFoldASCII(k, "Date");
      h.append(k).append(": ");
      appendHeaderValue(h, v);
      h.append("\r\n");
    }
    if (!hasType && !body.empty() && !bodyless) h.append("Content-Type: text/plain; charset=utf-8\r\n");
    if (!hasDate) h.append("Date: ").append(httpDate()).append("\r\n");
    if (!keep && version_ >= 11) h.append("Connection: close\r\n");
    if (keep && version_ < 11) h.append("Connection: keep-alive\r\n");
    if (!bodyless) {
      end = std::to_chars(code, code + sizeof code, body.size()).ptr;
      h.append("Content-Length: ").append(code, end).append("\r\n");
    }
    h.append("\r\n");

    out_ = {asio::buffer(h), asio::const_buffer()};
    if (!bodyless && !isHead_) out_[1] = asio::buffer(body);
    setDeadline(core_->opts.writeTimeout);
    writeSome(keep);
  }

  // Writes the answer piece by piece; each piece moves the deadline, so only
  // an answer the client stops reading is abandoned.
  void writeSome(bool keep) {
    socket_.async_write_some(out_, [self = shared_from_this(), keep](const boost::system::error_code& ec, size_t n) {
      if (self->state_ == State::Closing) return;
      if (ec) return self->closeNow();
      for (auto& b : self->out_) {
        const size_t k = std::min(n, b.size());
        b += k;
        n -= k;
      }
      if (asio::buffer_size(self->out_) > 0) {
        self->moved();
        self->setDeadline(self->core_->opts.writeTimeout);
        return self->writeSome(keep);
      }
      self->response_ = Response{};
      if (!keep) return self->lingerClose();
      self->waitFirstByte();
    });
  }

  // Answers a plain-text error status and closes the connection.
  void writeError(int status) {
    enter(State::Writing);
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    res->reason(bsv(statusText(status)));
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->set(bhttp::field::connection, "close");
    res->body() = std::to_string(status) + " " + std::string(statusText(status));
    res->prepare_payload();
    setDeadline(core_->opts.writeTimeout);
    bhttp::async_write(socket_, *res, [self = shared_from_this(), res](const boost::system::error_code&, size_t) {
      if (self->state_ == State::Closing) return;
      self->lingerClose();
    });
  }

  // Ends the sending side, then drains what the client still sends for up to a
  // second, so the last answer is not lost to a reset.
  void lingerClose() {
    enter(State::Closing);
    clearDeadline();
    timerPending_ = false;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    const uint64_t gen = ++timerGen_;
    timer_.expires_after(std::chrono::seconds(1));  // aborts a pending header wait
    timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (!ec && gen == self->timerGen_) self->closeSocket();
    });
    drain();
  }

  void drain() {
    auto scratch = std::make_shared<std::array<char, 4096>>();
    socket_.async_read_some(asio::buffer(*scratch),
                            [self = shared_from_this(), scratch](const boost::system::error_code& ec, size_t) {
                              if (ec) return self->closeSocket();
                              self->drain();
                            });
  }

  void closeNow() {
    enter(State::Closing);
    stop_.request_stop();
    closeSocket();
  }

  void closeSocket() {
    boost::system::error_code ec;
    ++timerGen_;
    timer_.cancel();
    if (socket_.is_open()) {
      socket_.shutdown(tcp::socket::shutdown_both, ec);
      socket_.close(ec);
    }
  }

  ServerCore* core_;
  tcp::socket socket_;
  static constexpr std::chrono::steady_clock::time_point kNoDeadline = std::chrono::steady_clock::time_point::max();
  asio::steady_timer timer_;
  uint64_t timerGen_ = 0;  // tells the current wait of the timer from superseded ones
  bool timerPending_ = false;
  std::chrono::steady_clock::time_point deadline_ = kNoDeadline;
  std::chrono::steady_clock::time_point armedFor_ = kNoDeadline;  // the pending wait's expiry
  beast::flat_buffer buffer_;  // bounded: a whole header and a piece beyond it
  std::optional<RequestParser> parser_;
  State state_ = State::Idle;
  bool first_ = true;
  bool keepAlive_ = false;
  bool isHead_ = false;
  unsigned version_ = 11;
  bool bgReading_ = false;
  bool handlerDone_ = false;
  bool gone_ = false;
  std::stop_source stop_;
  Response response_;  // kept until its write completes
  std::string head_;   // status line and header block of the answer being written
  std::array<asio::const_buffer, 2> out_;  // what is left to write of the answer
  std::string remote_;
  std::atomic<Standing> standing_{Standing::Waiting};
  std::atomic<int64_t> since_{0};
  std::atomic<bool> claimed_{false};
};

ServerCore::~ServerCore() {
  work.reset();
  ioc.stop();
  for (auto& t : ioThreads) t.join();
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lk(mu);
    for (auto& [p, w] : sessions)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) s->abandon();
  live.clear();
  // `pool` is destroyed next (members in reverse order) and waits for the
  // handlers still running; then `ioc` drops the remaining sessions.
}

Error ServerCore::open(std::string_view address) {
  auto [hp, err] = splitHostPort(address);
  if (err) return err;
  std::string shown(address);
  std::vector<tcp::endpoint> candidates;
  boost::system::error_code ec;
  if (hp.host.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), hp.port);
    candidates.emplace_back(asio::ip::address_v4::any(), hp.port);
  } else {
    auto ip = asio::ip::make_address(hp.host, ec);
    if (!ec) {
      candidates.emplace_back(ip, hp.port);
    } else {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(hp.host, std::to_string(hp.port), ec);
      if (ec) return errorf("listen tcp: lookup {}: {}", hp.host, sysText(ec));
      for (const auto& r : results)
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      for (const auto& r : results)
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      if (candidates.empty()) return errorf("listen tcp: lookup {}: no such host", hp.host);
    }
  }
  Error last;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    const bool anyV6 = hp.host.empty() && ep.address().is_v6();
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      last = errorf("listen tcp {}: socket: {}", shown, sysText(ec));
      if (anyV6) continue;  // no IPv6 on this host: fall back to IPv4
      return last;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (anyV6) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    if (ec) {
      last = errorf("listen tcp {}: bind: {}", shown, sysText(ec));
      boost::system::error_code ignored;
      acceptor.close(ignored);
      if (anyV6 && ec != asio::error::address_in_use) continue;
      return last;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      return errorf("listen tcp {}: listen: {}", shown, sysText(ec));
    }
    auto local = acceptor.local_endpoint(ec);
    boundPort = local.port();
    boundAddress = endpointText(local);
    return {};
  }
  return last;
}

void ServerCore::start() {
  work.emplace(ioc.get_executor());
  asio::post(acceptStrand, [this] { accept(); });
  for (size_t i = 0; i < (opts.ioThreads ? opts.ioThreads : 1); ++i) ioThreads.emplace_back([this] { runIO(); });
}

// Runs the I/O loop. A connection's step that throws ends that connection
// only (its session is released as the exception leaves the step); the loop
// goes on serving the others.
void ServerCore::runIO() {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: a connection failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "http: a connection failed\n");
    }
  }
}

// At the cap, the connection that makes room for a new one: the longest-idle
// keep-alive connection, else the one that has waited longest on its client;
// none when every connection runs a handler or is closing. Candidates come
// from the last scan and are taken only if they have not moved since.
std::shared_ptr<Session> ServerCore::pickVictimLocked() {
  if (victimsWaiting && keepAliveEntries.load(std::memory_order_relaxed) != victimsKeepAliveMark) victims.clear();
  for (bool scanned = false;; scanned = true) {
    while (!victims.empty()) {
      auto [weak, since] = std::move(victims.back());
      victims.pop_back();
      auto s = weak.lock();
      if (s && s->standing() != Session::Standing::Busy && s->since() == since && s->claim()) return s;
    }
    if (scanned) return nullptr;
    refillVictimsLocked();
  }
}

// Finds the best candidates to close at the cap in one pass over the connections.
void ServerCore::refillVictimsLocked() {
  constexpr size_t kBatch = 64;
  struct Candidate {
    bool waiting;  // waiting on its client (else idle on keep-alive, which goes first)
    int64_t since;
    const std::weak_ptr<Session>* session;
  };
  std::vector<Candidate> all;
  all.reserve(sessions.size());
  for (const auto& [p, w] : sessions) {
    auto s = w.lock();
    if (!s || s->claimed() || s->standing() == Session::Standing::Busy) continue;
    all.push_back({s->standing() == Session::Standing::Waiting, s->since(), &w});
  }
  victimsKeepAliveMark = keepAliveEntries.load(std::memory_order_relaxed);
  size_t n = std::min(kBatch, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(n), all.end(),
                    [](const Candidate& a, const Candidate& b) {
                      return std::tie(a.waiting, a.since) < std::tie(b.waiting, b.since);
                    });
  victimsWaiting = n > 0 && all[0].waiting;
  while (n > 0 && all[n - 1].waiting != victimsWaiting) --n;  // one kind only
  victims.clear();
  for (size_t i = n; i-- > 0;) victims.emplace_back(*all[i].session, all[i].since);
}

void ServerCore::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](const boost::system::error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void ServerCore::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (shuttingDown || ec == asio::error::operation_aborted) return;
  if (ec) {
    if (temporaryAcceptError(ec)) {
      backoffDelay = backoffDelay.count() == 0 ? std::chrono::milliseconds(5) : backoffDelay * 2;
      if (backoffDelay > std::chrono::seconds(1)) backoffDelay = std::chrono::seconds(1);
      backoff.expires_after(backoffDelay);
      backoff.async_wait([this](const boost::system::error_code& ec) {
        if (!ec && !shuttingDown) accept();
      });
      return;
    }
    std::lock_guard lk(mu);
    if (!serveDone) {
      serveDone = true;
      serveErr = errorf("accept tcp {}: {}", boundAddress, sysText(ec));
      cv.notify_all();
    }
    return;
  }
  backoffDelay = std::chrono::milliseconds(0);
  std::shared_ptr<Session> session, victim;
  {
    std::lock_guard lk(mu);
    if (sessions.size() >= opts.maxConnections) victim = pickVictimLocked();
    if (victim || sessions.size() < opts.maxConnections) {
      session = std::make_shared<Session>(this, std::move(socket));
      sessions.emplace(session.get(), session);
    }
  }
  if (victim) victim->evict();
  if (session) {
    session->start();
  } else {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  accept();
}

void ServerCore::beginShutdown() {
  {
    std::lock_guard lk(mu);
    shuttingDown = true;
    if (!serveDone) {
      serveDone = true;
      cv.notify_all();
    }
  }
  asio::post(acceptStrand, [this] {
    boost::system::error_code ec;
    acceptor.close(ec);
    backoff.cancel();
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lk(mu);
      for (auto& [p, w] : sessions)
        if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) s->closeIfIdle();
  });
}

// ---- public face --------------------------------------------------------------

HTTPServer::HTTPServer(std::unique_ptr<ServerCore> impl) : impl_(std::move(impl)) {}
HTTPServer::~HTTPServer() = default;

Result<std::unique_ptr<HTTPServer>> HTTPServer::Listen(std::string_view address, Handler handler, Options options) {
  raiseOpenFileLimit();
  auto core = std::make_unique<ServerCore>(std::move(handler), options);
  if (auto err = core->open(address)) return {nullptr, err};
  core->start();
  return {std::unique_ptr<HTTPServer>(new HTTPServer(std::move(core))), {}};
}

uint16_t HTTPServer::Port() const { return impl_->boundPort; }

std::string HTTPServer::Address() const { return impl_->boundAddress; }

Error HTTPServer::Serve() {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->serveDone; });
  return impl_->serveErr;
}

Error HTTPServer::Shutdown(std::chrono::milliseconds timeout) {
  impl_->beginShutdown();
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return impl_->sessions.empty(); }))
    return Error::make("context deadline exceeded");
  return {};
}

size_t HTTPServer::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace qv::http
