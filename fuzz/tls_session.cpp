// Whole requests, as bytes inside an established TLS connection, fed to the
// API's HTTP server with TLS and basic authentication: each connection is
// answered with well-formed status lines of the statuses it may give (or
// closed) and the server keeps serving afterwards, whatever the bytes. The
// certificates are made once by the openssl command in a temporary directory.
#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "api/basic_auth.h"
#include "api/http_server.h"
#include "api/tls_context.h"
#include "base/process.h"
#include "loopback_connect.h"

namespace {

using namespace std::chrono_literals;

void check(bool ok, std::string_view what = "", std::string_view seen = "") {
  if (ok) return;
  std::fprintf(stderr, "tls_session: %.*s; received %zu bytes:\n%.*s\n", static_cast<int>(what.size()), what.data(),
               seen.size(), static_cast<int>(std::min<size_t>(seen.size(), 2000)), seen.data());
  std::abort();
}

struct Fixture {
  std::string dir;
  std::unique_ptr<qv::http::HTTPServer> server;
  SSL_CTX* client = nullptr;
};

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  check(qv::runProcess(argv).error.ok());
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture();
    ::signal(SIGPIPE, SIG_IGN);  // SSL_write on a connection the server closed
    char tmpl[] = "/tmp/qv-fuzz-tls-XXXXXX";
    fx->dir = mkdtemp(tmpl);
    const std::string cert = fx->dir + "/cert.pem", key = fx->dir + "/key.pem";
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
             "-out", cert, "-subj", "/CN=localhost", "-days", "2"});
    std::atexit([] { std::filesystem::remove_all(fixture().dir); });

    qv::WebConfig web;
    web.TLSEnabled = true;
    web.TLS.CertFile = cert;
    web.TLS.KeyFile = key;
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    check(crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting) != nullptr);
    crypt_data data{};
    web.Users = {{"alice", crypt_rn("pw", setting, &data, sizeof data)}};
    web.Headers = {{"X-Frame-Options", "deny"}};

    qv::http::Options opts;
    opts.headerTimeout = 200ms;
    opts.idleTimeout = 200ms;
    opts.bodyTimeout = 200ms;
    opts.writeTimeout = 1s;
    opts.headerLimit = 16 * 1024;
    opts.fieldLimit = 4 * 1024;
    opts.bodyLimit = 16 * 1024;
    auto [tls, terr] = qv::http::TLSSourceFor(web);
    check(terr.ok());
    opts.tls = tls;
    // Digits only, so no answer's body can look like a status line.
    auto [handler, runsInline] = qv::applyWebConfig(
        web, [](const qv::http::Request& r, qv::http::Response& w) { w.body = std::to_string(r.body.size()); },
        [](const qv::http::Request& r) { return r.path != "/worker"; });
    opts.runInline = runsInline;
    auto [s, err] = qv::http::HTTPServer::listen("127.0.0.1:0", handler, opts);
    check(err.ok());
    fx->server = std::move(s);
    fx->client = SSL_CTX_new(TLS_client_method());
    return fx;
  }();
  return *f;
}

// Sends `data` inside a TLS connection, then close_notify, and returns all the
// server wrote before it closed; "" when the handshake itself failed.
std::string exchange(std::string_view data) {
  Fixture& f = fixture();
  const int fd = qv::fuzz::connectLoopback(f.server->port());
  if (fd < 0) {
    const std::string err = std::strerror(errno);
    size_t open = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
         ++it)
      ++open;
    check(false, "connect: " + err + ", open descriptors: " + std::to_string(open) +
                     ", connections: " + std::to_string(f.server->openConnections()));
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(f.client);
  SSL_set_fd(ssl, fd);
  std::string out;
  if (SSL_connect(ssl) == 1) {
    if (!data.empty()) (void)SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    (void)SSL_shutdown(ssl);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      check(std::chrono::steady_clock::now() < deadline, "the server never ended the connection", out);
      char buf[16384];
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        const int e = SSL_get_error(ssl, n);
        check(e != SSL_ERROR_WANT_READ || std::chrono::steady_clock::now() < deadline,
              "the server never ended the connection", out);
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  // An abortive close leaves no TIME_WAIT behind: thousands of inputs a
  // minute would otherwise hold the machine's ephemeral ports.
  const linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
  return out;
}

// Every answer starts with a status line of a status the server gives.
void checkAnswers(std::string_view out) {
  size_t pos = 0;
  while ((pos = out.find("HTTP/1.", pos)) != std::string_view::npos) {
    check(pos + 12 <= out.size(), "a cut status line", out);
    const std::string_view code = out.substr(pos + 9, 3);
    check(code == "200" || code == "100" || code == "400" || code == "401" || code == "413" || code == "431" ||
              code == "501",
          "an unexpected status", out);
    pos += 12;
  }
  check(out.empty() || out.substr(0, 7) == "HTTP/1.", "an answer that is not HTTP", out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkAnswers(exchange(std::string_view(reinterpret_cast<const char*>(data), size)));
  static unsigned n = 0;
  if (++n % 64 == 0) {
    const std::string ok = exchange("GET /still HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWxpY2U6cHc=\r\n\r\n");
    check(ok.rfind("HTTP/1.1 200 ", 0) == 0, "the server stopped serving a good request", ok);
    const std::string denied = exchange("GET /healthz/ HTTP/1.1\r\nHost: x\r\n\r\n");
    check(denied.rfind("HTTP/1.1 401 ", 0) == 0, "the server stopped refusing a request without credentials", denied);
  }
  return 0;
}
