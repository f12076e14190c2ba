// The TLS side of the HTTP server: OpenSSL contexts built from the web
// configuration's tls_server_config, and the source that hands the current
// one to each new connection, building a new one when the files change.
#pragma once

#include <sys/types.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/web_config.h"

namespace qv::http {

using TLSContext = boost::asio::ssl::context;

// Largest certificate, key or CA file read.
inline constexpr size_t kMaxTLSFileBytes = 1 << 20;

// A server context for `cfg`: the certificate chain and key (which must
// match), the protocol versions, the client certificate policy with its CA
// and allowed SANs, ALPN "http/1.1". Errors name the key and the file, e.g.
// "tls_server_config.key_file /etc/k.pem: does not match the certificate".
Result<std::shared_ptr<TLSContext>> buildTLSContext(const WebTLSConfig& cfg);

// What identifies a file's contents on disk without reading it.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  int err = 0;  // errno of a failed stat

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The context new connections get. The files are looked at (stat only) at
// most once per `checkEvery`, when a connection asks; when any of them
// changed (a new inode, size or time, as certbot's and cert-manager's
// replacements give), a new context is built from them. A build that fails
// keeps the previous context and writes one line to stderr per change seen.
class TLSContextSource {
 public:
  // Builds the first context; fails as buildTLSContext does.
  static Result<std::shared_ptr<TLSContextSource>> make(WebTLSConfig cfg,
                                                        std::chrono::milliseconds checkEvery = std::chrono::seconds(1));

  // The context for a new connection (see above).
  std::shared_ptr<TLSContext> current();

  // How many contexts have been built, the first included.
  uint64_t builds() const;

 private:
  TLSContextSource(WebTLSConfig cfg, std::chrono::milliseconds checkEvery);
  std::vector<FileStamp> stamps() const;

  WebTLSConfig cfg_;
  std::chrono::milliseconds checkEvery_;
  mutable std::mutex mu_;
  std::shared_ptr<TLSContext> ctx_;
  std::vector<FileStamp> built_;   // the files as of the current context
  std::vector<FileStamp> refused_;  // the files as of the last failed build
  std::chrono::steady_clock::time_point nextCheck_;
  uint64_t builds_ = 0;
};

// The source for the web configuration's TLS, or nullptr when it has none.
// Errors read "web config <path>: " and buildTLSContext's error.
Result<std::shared_ptr<TLSContextSource>> TLSSourceFor(const WebConfig& web);

}  // namespace qv::http
