// Whole requests, as bytes on a connection, fed to the API's HTTP server:
// the server answers each connection with well-formed status lines of the
// statuses it may give (or closes it) and keeps serving afterwards, whatever
// the bytes. Limits are small here so that inputs reach each of them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "api/http_server.h"
#include "loopback_connect.h"

namespace {

using namespace std::chrono_literals;

qv::http::HTTPServer& server() {
  static std::unique_ptr<qv::http::HTTPServer> srv = [] {
    qv::http::Options opts;
    opts.headerTimeout = 200ms;
    opts.idleTimeout = 200ms;
    opts.bodyTimeout = 200ms;
    opts.writeTimeout = 1s;
    opts.headerLimit = 16 * 1024;
    opts.fieldLimit = 4 * 1024;
    opts.bodyLimit = 16 * 1024;
    opts.runInline = [](const qv::http::Request& r) { return r.path != "/worker"; };
    auto [s, err] = qv::http::HTTPServer::listen(
        "127.0.0.1:0",
        // Digits only, so no answer's body can look like a status line.
        [](const qv::http::Request& r, qv::http::Response& w) { w.body = std::to_string(r.body.size()); },
        opts);
    if (!err.ok()) std::abort();
    return std::move(s);
  }();
  return *srv;
}

// Sends `data`, ends the sending side and returns all the server wrote before it closed.
std::string exchange(std::string_view data) {
  // A listener that stopped accepting fails the run, with its reason.
  const int fd = qv::fuzz::connectLoopback(server().port());
  if (fd < 0) {
    std::fprintf(stderr, "connect: %s, open connections: %zu\n", std::strerror(errno), server().openConnections());
    std::abort();
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server closed early (a limit): fine
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) std::abort();  // a connection the server never ends
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Every answer starts with a status line of a status the server gives.
void checkAnswers(std::string_view out) {
  size_t pos = 0;
  while ((pos = out.find("HTTP/1.", pos)) != std::string_view::npos) {
    if (pos + 12 > out.size()) std::abort();
    const std::string_view code = out.substr(pos + 9, 3);
    if (code != "200" && code != "100" && code != "400" && code != "413" && code != "431" && code != "501")
      std::abort();
    pos += 12;
  }
  if (!out.empty() && out.substr(0, 7) != "HTTP/1.") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkAnswers(exchange(std::string_view(reinterpret_cast<const char*>(data), size)));
  static unsigned n = 0;
  if (++n % 64 == 0) {
    const std::string ok = exchange("GET /still HTTP/1.1\r\nHost: x\r\n\r\n");
    if (ok.rfind("HTTP/1.1 200 ", 0) != 0) std::abort();
  }
  return 0;
}
