// A blocking TLS client on OpenSSL for the server's tests: connects to
// 127.0.0.1, optionally with a client certificate, verifies the server
// against a CA file, and exchanges HTTP/1.1 requests on one connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

struct TLSClientOptions {
  std::string caFile;    // verifies the server with it; "" skips the check
  std::string certFile;  // the client's certificate, "" for none
  std::string keyFile;
  int maxVersion = 0;  // TLS1_2_VERSION, ...; 0: the library's highest
  int minVersion = 0;
  std::vector<std::string> alpn;  // protocols offered, in order
};

class TLSClient {
 public:
  // Connects to 127.0.0.1:`port` and shakes hands; ok() tells whether both worked.
  TLSClient(uint16_t port, const TLSClientOptions& o) {
    ::signal(SIGPIPE, SIG_IGN);  // SSL_write on a connection the server closed must fail, not end the test
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (o.minVersion) SSL_CTX_set_min_proto_version(ctx_, o.minVersion);
    if (o.maxVersion) SSL_CTX_set_max_proto_version(ctx_, o.maxVersion);
    if (!o.caFile.empty()) {
      SSL_CTX_load_verify_locations(ctx_, o.caFile.c_str(), nullptr);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    if (!o.alpn.empty()) {
      std::string wire;
      for (const auto& p : o.alpn) wire += static_cast<char>(p.size()) + p;
      SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size()));
    }
    if (!o.certFile.empty()) {
      SSL_CTX_use_certificate_chain_file(ctx_, o.certFile.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, o.keyFile.c_str(), SSL_FILETYPE_PEM);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "127.0.0.1");
    ok_ = SSL_connect(ssl_) == 1;
    if (!ok_) ERR_clear_error();
  }
  ~TLSClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  // True when the connection and the handshake succeeded.
  bool ok() const { return ok_; }
  // The server certificate's subject, e.g. "CN = server"; "" without one.
  std::string peerSubject() const {
    X509* c = ssl_ ? SSL_get1_peer_certificate(ssl_) : nullptr;
    if (!c) return "";
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(c), buf, sizeof buf);
    X509_free(c);
    return buf;
  }
  // The protocol the server chose by ALPN, "" for none.
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    if (ssl_) SSL_get0_alpn_selected(ssl_, &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
  }
  // The negotiated protocol version ("TLSv1.3").
  std::string version() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

  // Sends "GET <path>" (with `extra` header lines) and returns the status and
  // body of the answer; nullopt when the connection fails or closes first.
  std::optional<std::pair<int, std::string>> get(const std::string& path, const std::string& extra = "") {
    if (!ok_) return std::nullopt;
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
    if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) return fail();
    std::string in;
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos)
      if (!fill(in)) return fail();
    const std::string head = in.substr(0, headEnd);
    size_t length = 0;
    for (size_t p = head.find("\r\n"); p != std::string::npos; p = head.find("\r\n", p + 2)) {
      const std::string line = head.substr(p + 2, head.find("\r\n", p + 2) - p - 2);
      if (line.size() > 16 && strncasecmp(line.c_str(), "content-length: ", 16) == 0) length = std::stoul(line.substr(16));
    }
    while (in.size() < headEnd + 4 + length)
      if (!fill(in)) return fail();
    lastHead = head;
    return std::make_pair(std::stoi(head.substr(9, 3)), in.substr(headEnd + 4, length));
  }

  // The header block of the last answer.
  std::string lastHead;

 private:
  bool fill(std::string& in) {
    char buf[16384];
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
  std::nullopt_t fail() {
    ERR_clear_error();
    return std::nullopt;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace qv::testing
