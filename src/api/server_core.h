// What the HTTP server shares with its connections: the listener, the table
// of open connections, the I/O threads and the handlers' worker pool. The
// public face, HTTPServer, holds one.
#pragma once

#include <utility>  // ahead of Boost.Asio 1.74, which uses std::exchange without it

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/http_server.h"
#include "api/worker_pool.h"
#include "base/error.h"

namespace qv::http {

class Session;

class ServerCore {
 public:
  // A server for `handler`, not yet listening.
  ServerCore(Handler handler, Options options);
  // Stops the I/O threads, abandons the handlers still running and waits for them.
  ~ServerCore();

  // Opens the listener on `address` (see HTTPServer::Listen).
  Error open(std::string_view address);
  // Starts accepting and the I/O threads.
  void start();
  // Accepts the next connection.
  void accept();
  // Takes on an accepted connection, making room at the cap, and accepts the next.
  void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  // The connection to close at the cap for a new one; none when all are busy. Needs `mu`.
  std::shared_ptr<Session> pickVictimLocked();
  // Finds the best candidates to close at the cap in one pass over the connections. Needs `mu`.
  void refillVictimsLocked();
  // Runs the I/O loop on the calling thread until the server stops.
  void runIO();
  // Stops accepting and closes the idle connections; Serve returns.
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

  boost::asio::io_context ioc;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand;  // serialises the acceptor
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer backoff;
  std::chrono::milliseconds backoffDelay{0};
  std::vector<std::thread> ioThreads;
  WorkerPool pool;  // destroyed first: its tasks post into `ioc`
};

}  // namespace qv::http
