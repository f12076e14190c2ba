// A minimal blocking HTTP/1.1 client over a raw loopback socket, for tests
// that need exact control over the bytes sent and the connection's life.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/strings.h"

namespace qv::testing {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last value
  std::string body;
  std::string head;  // status line and header block as received
};

class RawConn {
 public:
  RawConn() = default;
  explicit RawConn(uint16_t port) { connectTo(port); }
  ~RawConn() { close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  RawConn(RawConn&& o) noexcept : fd_(o.fd_), pending_(std::move(o.pending_)) { o.fd_ = -1; }

  bool connectTo(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool ok() const { return fd_ >= 0; }
  // Bytes received but not yet consumed by `read`.
  const std::string& pending() const { return pending_; }

  bool send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads one response (Content-Length framed); nullopt on close, error or time-out.
  // `headRequest` skips the body of an answer to HEAD.
  std::optional<RawResponse> read(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                  bool headRequest = false) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return std::nullopt;
    RawResponse r;
    r.head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    size_t lineEnd = r.head.find("\r\n");
    std::string statusLine = r.head.substr(0, lineEnd);
    if (statusLine.size() < 12) return std::nullopt;
    r.status = std::stoi(statusLine.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? r.head.size() : lineEnd + 2;
    while (pos < r.head.size()) {
      size_t e = r.head.find("\r\n", pos);
      if (e == std::string::npos) e = r.head.size();
      std::string line = r.head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos)
        r.headers[toLowerASCII(line.substr(0, colon))] = std::string(trimSpace(line.substr(colon + 1)));
      pos = e + 2;
    }
    if (r.status == 100) return read(timeout, headRequest);  // interim answer
    size_t length = 0;
    if (auto it = r.headers.find("content-length"); it != r.headers.end()) length = std::stoul(it->second);
    if (headRequest) length = 0;
    while (pending_.size() < length)
      if (!fill(deadline)) return std::nullopt;
    r.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return r;
  }

  // True when the peer closes the connection (EOF or reset) within `timeout`;
  // data arriving meanwhile is kept for `read`.
  bool closedWithin(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
};

// One request on a fresh connection.
inline std::optional<RawResponse> roundTrip(uint16_t port, const std::string& request) {
  RawConn c(port);
  if (!c.send(request)) return std::nullopt;
  return c.read();
}

// "GET <target> HTTP/1.1" with a Host header.
inline std::string get(const std::string& target, const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

}  // namespace qv::testing
