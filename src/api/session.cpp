#include "api/session.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "api/beast_view.h"
#include "api/header_text.h"
#include "api/listen_address.h"
#include "api/server_core.h"
#include "api/url.h"
#include "base/strings.h"

namespace qv::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Runs the handler; an exception becomes a plain 500 answer.
void runHandler(const Handler& handler, const Request& req, Response& res) {
  try {
    handler(req, res);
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

}  // namespace

// A TLS stream when a context is given, else the plain socket.
ConnStream makeStream(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls) {
  if (tls) return ConnStream(std::move(socket), std::move(tls));
  return ConnStream(std::move(socket));
}

Session::Session(ServerCore* core, tcp::socket socket, std::shared_ptr<asio::ssl::context> tls)
    : core_(core),
      stream_(makeStream(std::move(socket), std::move(tls))),
      timer_(stream_.get_executor()),
      buffer_(static_cast<size_t>(core->opts.headerLimit) + kBufferSlack) {
  boost::system::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) remote_ = endpointText(ep);
  // An answer goes out as TLS records of at most 16 KiB, each its own write:
  // with Nagle's algorithm the last one of a larger answer would wait for the
  // client's delayed acknowledgement (40 ms).
  if (stream_.tls()) stream_.socket().set_option(tcp::no_delay(true), ec);
  moved();
}

Session::~Session() {
  std::lock_guard lk(core_->mu);
  core_->sessions.erase(this);
  core_->cv.notify_all();
}

void Session::start() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    self->setDeadline(self->core_->opts.headerTimeout);
    if (self->stream_.tls()) return self->handshake();
    self->waitFirstByte();
  });
}

void Session::handshake() {
  // The header deadline runs from the connection's start, so a client that
  // connects and sends nothing, or stalls in the handshake, is closed by it.
  stream_.async_handshake([self = shared_from_this()](const boost::system::error_code& ec) {
    if (self->state_ == State::Closing) return;
    if (ec) return self->closeNow();  // not TLS (plain HTTP), a refused certificate, a reset
    self->waitFirstByte();
  });
}

void Session::closeIfIdle() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    if (self->state_ == State::Idle || self->state_ == State::ReadingHeader) self->closeNow();
  });
}

void Session::evict() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    if (self->standing() != Standing::Busy) return self->closeNow();
    self->claimed_ = false;
  });
}

void Session::enter(State s) {
  state_ = s;
  const Standing st = s == State::Handling || s == State::Closing ? Standing::Busy
                      : s == State::Idle && !first_             ? Standing::KeepAlive
                                                                : Standing::Waiting;
  moved();
  standing_.store(st, std::memory_order_relaxed);
  if (st == Standing::KeepAlive) core_->keepAliveEntries.fetch_add(1, std::memory_order_relaxed);
}

void Session::moved() {
  since_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void Session::setDeadline(std::chrono::milliseconds limit) {
  deadline_ = std::chrono::steady_clock::now() + limit;
  if (timerPending_ && armedFor_ <= deadline_) return;
  armTimer();
}

void Session::armTimer() {
  timerPending_ = true;
  armedFor_ = deadline_;
  const uint64_t gen = ++timerGen_;
  timer_.expires_at(deadline_);  // a superseded wait completes with another generation
  timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
    if (gen != self->timerGen_) return;
    self->onDeadline(ec);
  });
}

void Session::onDeadline(const boost::system::error_code& ec) {
  timerPending_ = false;
  if (ec || state_ == State::Closing || state_ == State::Handling) return;
  if (deadline_ == kNoDeadline) return;
  if (std::chrono::steady_clock::now() < deadline_) return armTimer();
  closeNow();  // idle too long, a header too slow, or a body or answer that stopped moving
}

void Session::waitFirstByte() {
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
  stream_.async_read_some(buffer_.prepare(kReadSize),
                          [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                            if (self->state_ == State::Closing) return;
                            if (ec) return self->closeNow();
                            self->buffer_.commit(n);
                            self->waitFirstByte();
                          });
}

void Session::readHeader() {
  enter(State::ReadingHeader);
  parser_.emplace(core_->opts.headerLimit, core_->opts.bodyLimit, core_->opts.fieldLimit);
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                             self->onHeader(ec);
                           });
}

void Session::onHeader(const boost::system::error_code& ec) {
  if (state_ == State::Closing) return;
  first_ = false;
  if (ec) return failRead(ec);
  if (int status = framingStatus(parser_->get())) return writeError(status);
  enter(State::ReadingBody);
  if (!parser_->is_done()) setDeadline(core_->opts.bodyTimeout);
  auto& req = parser_->get();
  auto expect = sv(req[bhttp::field::expect]);
  if (!parser_->is_done() && equalFoldASCII(expect, "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                        if (self->state_ == State::Closing) return;
                        if (ec) return self->closeNow();
                        self->readBody();
                      });
    return;
  }
  readBody();
}

void Session::readBody() {
  if (parser_->is_done()) return dispatchRequest();
  bhttp::async_read_some(stream_, buffer_, *parser_,
                         [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                           if (self->state_ == State::Closing) return;
                           if (ec) return self->failRead(ec);
                           self->moved();
                           self->setDeadline(self->core_->opts.bodyTimeout);
                           self->readBody();
                         });
}

void Session::failRead(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return writeError(431);
  if (ec == bhttp::error::body_limit) return writeError(413);
  const bool parseError = ec.category() == make_error_code(bhttp::error::bad_method).category();
  if (parseError && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
    return writeError(400);
  closeNow();  // the client went away or a deadline passed
}

void Session::dispatchRequest() {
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
    runHandler(core_->handler, req, response_);
    handlerDone_ = true;
    return writeResponse();
  }

  stop_ = std::stop_source();
  req.clientGone = stop_.get_token();

  // Watch for the client going away while the handler runs, unless the
  // client already sent more (a pipelined request waits in the buffer).
  if (buffer_.size() == 0) {
    bgReading_ = true;
    stream_.async_read_some(buffer_.prepare(kReadSize),
                            [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                              self->onBackgroundRead(ec, n);
                            });
  }

  core_->pool.submit([self = shared_from_this(), req = std::move(req)]() mutable {
    Response res;
    runHandler(self->core_->handler, req, res);
    asio::post(self->stream_.get_executor(),
               [self, res = std::move(res)]() mutable { self->onHandled(std::move(res)); });
  });
}

void Session::onBackgroundRead(const boost::system::error_code& ec, size_t n) {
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

void Session::onHandled(Response res) {
  if (state_ == State::Closing) return;
  handlerDone_ = true;
  response_ = std::move(res);
  if (bgReading_) {
    boost::system::error_code ec;
    stream_.socket().cancel(ec);  // the background read completes and continues here
    return;
  }
  writeResponse();
}

void Session::writeResponse() {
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

void Session::writeSome(bool keep) {
  // The part still to write goes first: a stream that writes only from its
  // first buffer (Beast's flat_stream under TLS) would otherwise be handed an
  // empty one and write nothing.
  if (out_[0].size() == 0) out_ = {out_[1], asio::const_buffer()};
  stream_.async_write_some(out_, [self = shared_from_this(), keep](const boost::system::error_code& ec, size_t n) {
    if (self->state_ == State::Closing) return;
    if (ec || n == 0) return self->closeNow();  // a write that moves nothing would never end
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

void Session::writeError(int status) {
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
  bhttp::async_write(stream_, *res, [self = shared_from_this(), res](const boost::system::error_code&, size_t) {
    if (self->state_ == State::Closing) return;
    self->lingerClose();
  });
}

void Session::lingerClose() {
  enter(State::Closing);
  clearDeadline();
  timerPending_ = false;
  const uint64_t gen = ++timerGen_;
  timer_.expires_after(std::chrono::seconds(1));  // aborts a pending header wait
  timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
    if (!ec && gen == self->timerGen_) self->closeSocket();
  });
  if (stream_.tls()) {
    // close_notify, then whatever the client sends until its own close_notify
    // or its end is read and dropped, within the second above.
    stream_.async_shutdown([self = shared_from_this()](const boost::system::error_code&) { self->closeSocket(); });
    return;
  }
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  drain();
}

void Session::drain() {
  auto scratch = std::make_shared<std::array<char, 4096>>();
  stream_.async_read_some(asio::buffer(*scratch),
                          [self = shared_from_this(), scratch](const boost::system::error_code& ec, size_t) {
                            if (ec) return self->closeSocket();
                            self->drain();
                          });
}

void Session::closeNow() {
  enter(State::Closing);
  stop_.request_stop();
  closeSocket();
}

void Session::closeSocket() {
  boost::system::error_code ec;
  ++timerGen_;
  timer_.cancel();
  tcp::socket& socket = stream_.socket();
  if (socket.is_open()) {
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
}

}  // namespace qv::http
