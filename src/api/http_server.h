// A small HTTP/1.1 server for the agent's API, built on Boost.Beast/Asio.
//
// Connections are served with asynchronous I/O on a few I/O threads, so idle
// keep-alive connections cost no thread. Handlers run on a separate elastic
// worker pool (threads are added on demand up to `maxWorkers`, 64 by default)
// so that a handler that blocks for a long time (a reload of up to 45 s, a log
// replay of minutes) never stalls the I/O threads or other routes. Requests
// that `Options::runInline` accepts (probes, small reads of the store) are
// answered on the I/O thread itself, without the hand-off to a worker.
//
// Limits:
// - at most 4,096 open connections (`maxConnections`); at the cap a new
//   connection closes the longest-idle keep-alive connection, else the one
//   that has waited longest on its client (a header, a body or the reading of
//   an answer), and is closed at once only when every connection is running a
//   handler;
// - a request's header must arrive within 5 seconds of its first byte (of the
//   connection's start for the first request); a keep-alive connection idle
//   for 60 seconds between requests is closed; a body that makes no progress
//   for 10 seconds, or an answer the client does not read for 30 seconds, is
//   abandoned and the connection closed;
// - request header at most 1 MiB in total and each header or trailer field's
//   name or value at most 32 KiB (431 and close beyond), body at most 1 MiB,
//   a chunk beyond it included (413 and close beyond); unparsable bytes answer
//   400 and close;
// - framing as HTTP/1.1 requires: one Host (always in HTTP/1.1), a
//   Transfer-Encoding only alone and without Content-Length, ending in
//   "chunked" (400 and close otherwise; 501 for a coding before it).
//
// TLS (Options::tls): each connection starts with the TLS handshake, under the
// header deadline; a handshake that fails (plain HTTP on the TLS port, a
// refused client certificate) closes that connection only. Each new connection
// takes the source's current context, so replaced certificate files reach new
// connections while open ones keep theirs.
//
// Shutdown stops accepting, closes idle connections and waits (up to a limit)
// for requests in progress; it fails with "context deadline exceeded" when some
// are still running at the limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv::http {

// An ordered list of header fields; names compare case-insensitively.
class Headers {
 public:
  // The first value for `name`, or "" when absent.
  std::string get(std::string_view name) const;
  // True when a field named `name` is present.
  bool has(std::string_view name) const;
  // Replaces every field named `name` by one field with `value` (kept in place of the first).
  void set(std::string_view name, std::string value);
  // Appends a field.
  void add(std::string name, std::string value);
  // Removes every field named `name`.
  void remove(std::string_view name);
  // All fields in order.
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One request as handlers see it.
struct Request {
  std::string method;    // exactly as sent ("GET")
  std::string target;    // request target as sent ("/a/b?x=1")
  std::string path;      // percent-decoded path ("/a/b")
  std::string rawQuery;  // the query string without "?" ("x=1")
  Headers headers;
  std::string body;
  std::string remoteAddr;  // "ip:port" of the client
  // When the request (header and body) had fully arrived.
  std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
  // Triggered when the client disconnects while the handler runs, or when the
  // server gives up on the request during shutdown.
  std::stop_token clientGone;
};

// The answer a handler fills in. Status 200 by default.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, sent instead of `body`: one rendered page shared by several answers.
  std::shared_ptr<const std::string> sharedBody;

  // The body as it goes out: the shared page when set, else `body`.
  const std::string& content() const { return sharedBody ? *sharedBody : body; }
};

using Handler = std::function<void(const Request&, Response&)>;

// Tells whether a request's handler may run on the I/O thread that read it:
// true only for handlers that never wait (no external process, no long lock,
// no sleep) and finish in well under a millisecond.
using InlineTest = std::function<bool(const Request&)>;

class TLSContextSource;

struct Options {
  std::chrono::milliseconds headerTimeout{5000};
  std::chrono::milliseconds idleTimeout{60000};   // keep-alive connection idle between requests
  std::chrono::milliseconds bodyTimeout{10000};   // a body that makes no progress
  std::chrono::milliseconds writeTimeout{30000};  // an answer the client does not read
  size_t maxConnections = 4096;
  size_t maxWorkers = 64;
  size_t ioThreads = 2;
  uint32_t headerLimit = 1 << 20;
  size_t fieldLimit = 32 * 1024;  // one header or trailer field's name or value (at most 65,532)
  uint64_t bodyLimit = 1 << 20;
  // Requests it accepts skip the worker pool (and the watch for a client going
  // away, since they finish before the next read); unset: every request uses the pool.
  InlineTest runInline;
  // Serves TLS with the contexts it hands out (api/tls_context.h); unset: plain HTTP.
  std::shared_ptr<TLSContextSource> tls;
};

// The standard reason phrase of a status code ("Not Found"), "" when unknown.
std::string_view statusText(int status);

class ServerCore;

// A listening HTTP server. Built by `listen`; stops with `shutdown` or on destruction.
class HTTPServer {
 public:
  // Opens the listener on `address` ("host:port", "[::1]:port", ":port" for all
  // interfaces; port 0 picks a free port) and starts serving `handler` at once.
  // Fails at once when the address cannot be opened, e.g.
  // "listen tcp 127.0.0.1:9443: bind: address already in use".
  static Result<std::unique_ptr<HTTPServer>> listen(std::string_view address, Handler handler,
                                                    Options options = {});

  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // The bound port.
  uint16_t port() const;
  // The bound address as "ip:port" ("127.0.0.1:9443", "[::1]:9443").
  std::string address() const;

  // Blocks until the server is shut down (no error) or accepting fails for
  // good (the listener's error).
  Error serve();

  // Stops accepting, closes idle connections and waits up to `timeout` for the
  // requests in progress; "context deadline exceeded" when some still run then.
  Error shutdown(std::chrono::milliseconds timeout);

  // Number of open connections (for diagnostics and tests).
  size_t openConnections() const;

 private:
  explicit HTTPServer(std::unique_ptr<ServerCore> impl);
  std::unique_ptr<ServerCore> impl_;
};

}  // namespace qv::http
