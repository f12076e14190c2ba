// One connection of the HTTP server: the state machine that reads its
// requests, runs their handlers and writes the answers, within the server's
// time limits.
#pragma once

#include <utility>  // ahead of Boost.Asio 1.74, which uses std::exchange without it

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "api/conn_stream.h"
#include "api/http_server.h"
#include "api/request_parser.h"

namespace qv::http {

class ServerCore;

// A connection, owned by the handlers of its pending operations; it leaves the
// server's connection table when the last of them ends.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // What the accept loop may read of a session from its own thread, to pick
  // the connection it closes at the cap.
  enum class Standing : uint8_t {
    Busy,       // a handler runs, or the connection is closing: never picked
    KeepAlive,  // idle between requests
    Waiting,    // waiting on its client: a request's first byte, header or body, or the reading of an answer
  };

  // A connection of `core` on an accepted socket, TLS when `tls` is set; it
  // starts with start().
  Session(ServerCore* core, boost::asio::ip::tcp::socket socket,
          std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  // Leaves the server's connection table.
  ~Session();

  // Begins waiting for the first request (after the TLS handshake on a TLS
  // connection), under the header deadline.
  void start();
  // Closes the connection if it is between requests or still reading a header.
  void closeIfIdle();
  // Tells a running handler that its client is no longer served.
  void abandon() { stop_.request_stop(); }

  // The standing as last published.
  Standing standing() const { return standing_.load(std::memory_order_relaxed); }
  // When the connection became idle, or last moved while waiting on its client.
  int64_t since() const { return since_.load(std::memory_order_relaxed); }
  // Marks the connection as chosen to make room; false when it already was.
  bool claim() { return !claimed_.exchange(true); }
  // True while the connection is chosen to make room.
  bool claimed() const { return claimed_.load(); }
  // Closes a connection chosen to make room, unless a handler has started on it meanwhile.
  void evict();

 private:
  enum class State { Idle, ReadingHeader, ReadingBody, Handling, Writing, Closing };
  using TimePoint = std::chrono::steady_clock::time_point;

  // Bytes asked for by each read into the connection's buffer outside the
  // parser: the wait for a request and the watch during a handler.
  static constexpr size_t kReadSize = 4096;
  // Room in the connection's buffer beyond the header limit: the parser's
  // looser outer bound, then a body's next piece or the start of a pipelined request.
  static constexpr size_t kBufferSlack = RequestParser::kOuterSlack + 64 * 1024;
  static constexpr TimePoint kNoDeadline = TimePoint::max();

  // Moves to `s` and publishes the standing it gives: running a handler or
  // closing is busy, idle after a first request is keep-alive, the rest waits
  // on the client.
  void enter(State s);
  // Notes that the connection moved: it has been in its standing only since now.
  void moved();

  // The connection's one time limit: the header deadline, the idle limit
  // between requests, or the limit on a body or an answer that stopped moving.
  // Moving it later keeps the pending wait, which re-arms itself when it fires
  // early; moving it earlier re-arms the timer at once.
  void setDeadline(std::chrono::milliseconds limit);
  void clearDeadline() { deadline_ = kNoDeadline; }
  void armTimer();
  void onDeadline(const boost::system::error_code& ec);

  // The TLS handshake; a failure closes the connection.
  void handshake();
  void waitFirstByte();
  void readHeader();
  void onHeader(const boost::system::error_code& ec);
  // Reads the body piece by piece; each piece moves the deadline, so only a
  // body that stops moving is abandoned.
  void readBody();
  // A read that ended in an error: answer what the client can still use, then close.
  void failRead(const boost::system::error_code& ec);

  void dispatchRequest();
  void onBackgroundRead(const boost::system::error_code& ec, size_t n);
  void onHandled(Response res);

  void writeResponse();
  // Writes the answer piece by piece; each piece moves the deadline, so only
  // an answer the client stops reading is abandoned.
  void writeSome(bool keep);
  // Answers a plain-text error status and closes the connection.
  void writeError(int status);

  // Ends the sending side (on TLS: sends close_notify), then drains what the
  // client still sends for up to a second, so the last answer is not lost to a reset.
  void lingerClose();
  void drain();
  void closeNow();
  void closeSocket();

  ServerCore* core_;
  ConnStream stream_;
  boost::asio::steady_timer timer_;
  uint64_t timerGen_ = 0;  // tells the current wait of the timer from superseded ones
  bool timerPending_ = false;
  TimePoint deadline_ = kNoDeadline;
  TimePoint armedFor_ = kNoDeadline;  // the pending wait's expiry
  boost::beast::flat_buffer buffer_;  // bounded: a whole header and a piece beyond it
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
  std::array<boost::asio::const_buffer, 2> out_;  // what is left to write of the answer
  std::string remote_;
  std::atomic<Standing> standing_{Standing::Waiting};
  std::atomic<int64_t> since_{0};
  std::atomic<bool> claimed_{false};
};

}  // namespace qv::http
