/*
 * Builds the server's OpenSSL context from the web configuration and replaces it while running
 * when the certificate files change. A build runs in a fixed order: protocol settings, certificate
 * chain, private key, client CAs, then the policy that the verify callback reads back from the
 * SSL_CTX during handshakes. Each loader takes its file through one bounded reader and turns
 * OpenSSL's error queue into an error naming the setting and path. TLSContextSource keeps the last
 * good context under a mutex, compares file stamps when a connection asks, and swaps in a new
 * context only after a complete build.
 */
#include "api/tls_context.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "base/strings.h"
#include "config/sys_error.h"

namespace qv::http {

namespace {

// An allowed SAN as written, and its address bytes when it is an IP address.
struct AllowedSAN {
  std::string text;
  unsigned char ip[16] = {};
  int ipLength = 0;  // 4 or 16 for an address, else 0
};

// What the verify callback needs, kept in the SSL_CTX's ex_data and freed with it.
struct ClientPolicy {
  bool verify = false;  // false: any certificate (or none) is taken as it is
  // Empty means that a verified certificate needs no particular SAN.
  std::vector<AllowedSAN> sans;
};

// OpenSSL calls this for the ex_data slot when an SSL_CTX is freed. A context that never got a
// policy has null there, which delete accepts.
void freePolicy(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<ClientPolicy*>(ptr); }

// The slot is registered once, at the first call, and the static keeps later calls on the same
// index. With a new index for each call, verifyClient would not find the policy that build stored.
int policyIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freePolicy);
  return index;
}

// The most specific reason in OpenSSL's error queue of this thread, which is emptied.
std::string opensslReason() {
  // The queue can hold several errors for one failure, and the last one is the closest to the
  // cause reported here. Emptying it afterwards keeps this failure out of the next message.
  const unsigned long e = ERR_peek_last_error();
  std::string out;
  if (e != 0) {
    if (const char* r = ERR_reason_error_string(e)) out = r;
  }
  ERR_clear_error();
  return out.empty() ? "unknown OpenSSL error" : out;
}

// Never asks for a password: an encrypted key is refused instead of prompting.
int noPassword(char*, int, int, void*) { return 0; }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The whole file, at most kMaxTLSFileBytes; errors read "<key> <path>: <problem>".
Result<std::string> readFile(std::string_view key, const std::string& path) {
  Result<std::string> out;
  int fd;
  do {
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer, and
    // O_NOCTTY keeps a terminal from becoming the controlling one. Both kinds are then refused by
    // the regular file test below.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    out.error = errorf("{} {}: open: {}", key, path, systemMessage(errno));
    return out;
  }
  struct stat st {};
  // Checked on the open descriptor and not on the path, so the file tested is the one that is
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.error = errorf("{} {}: not a regular file", key, path);
  } else {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.error = errorf("{} {}: read: {}", key, path, systemMessage(errno));
        break;
      }
      if (n == 0) break;
      out.value.append(buf, static_cast<size_t>(n));
      // Tested after each append, so the buffer can exceed the limit by less than one 16 KB block
      // before reading stops. A file of exactly 1048576 bytes is still accepted.
      if (out.value.size() > kMaxTLSFileBytes) {
        out.error = errorf("{} {}: larger than {} bytes", key, path, kMaxTLSFileBytes);
        break;
      }
    }
  }
  ::close(fd);
  // After a read or size error the value may hold part of the file, so callers look at the error
  // first.
  return out;
}

// The BIO reads from `data` without copying it, so the string must outlive the BIO; the loaders
// declare it first for that reason. The size fits an int because readFile limits it.
BioPtr memoryBio(const std::string& data) { return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

// The end of a PEM stream: the "no start line" error the last read leaves is expected.
void endOfPEM() { ERR_clear_error(); }

// The first certificate in the file is the server's own, and those after it become the chain sent
// along, in file order.
Error loadCertificateChain(SSL_CTX* ctx, const std::string& path) {
  constexpr std::string_view key = "tls_server_config.cert_file";
  auto [pem, err] = readFile(key, path);
  if (!err.ok()) return err;
  BioPtr bio = memoryBio(pem);
  X509* leaf = bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassword, nullptr) : nullptr;
  if (!leaf) return errorf("{} {}: no PEM certificate ({})", key, path, opensslReason());
  const int used = SSL_CTX_use_certificate(ctx, leaf);
  // The context holds its own reference, so this one is released whether or not the call
  // succeeded.
  X509_free(leaf);
  if (used != 1) return errorf("{} {}: {}", key, path, opensslReason());
  // Extra certificates belong to the context's current certificate, so this and the additions
  // below must follow SSL_CTX_use_certificate.
  SSL_CTX_clear_chain_certs(ctx);
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr)) {
    // On success the context takes over `next` without adding a reference, so it is freed here
    // only on failure.
    if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
      X509_free(next);
      return errorf("{} {}: {}", key, path, opensslReason());
    }
  }
  endOfPEM();
  return {};
}

// Must run after loadCertificateChain, because the key is checked against the certificate already
// in the context.
Error loadPrivateKey(SSL_CTX* ctx, const std::string& path, const std::string& certPath) {
  constexpr std::string_view key = "tls_server_config.key_file";
  auto [pem, err] = readFile(key, path);
  if (!err.ok()) return err;
  BioPtr bio = memoryBio(pem);
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr) : nullptr;
  // The file's text holds the key in the clear, so it is overwritten before the string's memory is
  // released, also when parsing failed. The BIO points into the same bytes and must not be read
  // after this.
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!pkey) return errorf("{} {}: no unencrypted PEM private key ({})", key, path, opensslReason());
  const int used = SSL_CTX_use_PrivateKey(ctx, pkey);
  EVP_PKEY_free(pkey);
  if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return errorf("{} {}: does not match the certificate in {}", key, path, certPath);
  }
  return {};
}

// Each CA goes to two places: the store that client chains are verified against, and the list of
// CA names sent to clients so that they can choose a certificate.
Error loadClientCAs(SSL_CTX* ctx, const std::string& path) {
  constexpr std::string_view key = "tls_server_config.client_ca_file";
  auto [pem, err] = readFile(key, path);
  if (!err.ok()) return err;
  BioPtr bio = memoryBio(pem);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  // A null BIO ends the loop at once and is reported through the zero count below, like a file
  // without certificates.
  while (X509* ca = bio ? PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr) : nullptr) {
    const bool ok = X509_STORE_add_cert(store, ca) == 1 && SSL_CTX_add_client_CA(ctx, ca) == 1;
    X509_free(ca);
    if (!ok) return errorf("{} {}: {}", key, path, opensslReason());
    ++count;
  }
  if (count == 0) return errorf("{} {}: no PEM certificate ({})", key, path, opensslReason());
  endOfPEM();
  return {};
}

bool sanMatches(const GENERAL_NAME* name, const AllowedSAN& allowed) {
  switch (name->type) {
    case GEN_DNS:
    case GEN_EMAIL:
    case GEN_URI: {
      const ASN1_IA5STRING* s = name->d.ia5;
      // Built from pointer and length, so a zero byte inside the name counts as part of it and
      // does not end the comparison early.
      const std::string_view got(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                 static_cast<size_t>(ASN1_STRING_length(s)));
      // Host names compare without regard to ASCII case; e-mail addresses and URIs must match
      // exactly.
      return name->type == GEN_DNS ? equalFoldASCII(got, allowed.text) : got == allowed.text;
    }
    case GEN_IPADD: {
      // Addresses compare as bytes, so "::1" and "0:0:0:0:0:0:0:1" allow the same certificate. The
      // length test keeps IPv4 and IPv6 entries apart.
      const ASN1_OCTET_STRING* s = name->d.iPAddress;
      return allowed.ipLength > 0 && ASN1_STRING_length(s) == allowed.ipLength &&
             std::memcmp(ASN1_STRING_get0_data(s), allowed.ip, static_cast<size_t>(allowed.ipLength)) == 0;
    }
    default:
      return false;
  }
}

// True when the certificate carries one of the allowed SANs (DNS name, e-mail
// address, URI or IP address).
bool hasAllowedSAN(X509* cert, const std::vector<AllowedSAN>& allowed) {
  if (!cert) return false;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    for (const AllowedSAN& a : allowed)
      if (sanMatches(n, a)) {
        found = true;
        break;
      }
  }
  GENERAL_NAMES_free(names);
  return found;
}

// Decides each certificate of the client's chain as the policy says.
int verifyClient(int preverified, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* policy =
      ssl ? static_cast<const ClientPolicy*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), policyIndex())) : nullptr;
  // Without a policy OpenSSL's own verdict stands.
  if (!policy) return preverified;
  if (!policy->verify) return 1;
  if (!preverified) return 0;
  // The callback also runs for the CA certificates of the chain. Depth 0 is the client's own
  // certificate, the only one whose SANs count.
  if (policy->sans.empty() || X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  if (hasAllowedSAN(X509_STORE_CTX_get_current_cert(store), policy->sans)) return 1;
  // Sets the reason, since OpenSSL itself found no error in this certificate.
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// Picks "http/1.1" when the client offers it; no ALPN answer otherwise.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // ALPN lists put a length byte before each name, here 8 for "http/1.1".
  static const unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  // Without a common protocol this call still sets `chosen`, so only the NEGOTIATED result may be
  // passed on.
  if (SSL_select_next_proto(&chosen, outlen, kHTTP11, sizeof kHTTP11, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Every value other than TLS13 maps to TLS 1.2.
int protocolVersion(TLSVersion v) { return v == TLSVersion::TLS13 ? TLS1_3_VERSION : TLS1_2_VERSION; }

Result<std::shared_ptr<TLSContext>> build(const WebTLSConfig& cfg) {
  Result<std::shared_ptr<TLSContext>> out;
  // Errors left on this thread by earlier OpenSSL calls would otherwise show up as the reason for
  // a failure here.
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) {
    out.error = errorf("tls: {}", opensslReason());
    return out;
  }
  // Owned from here on: freed with the context.
  auto ctx = std::make_shared<TLSContext>(raw);
  SSL_CTX_set_min_proto_version(raw, protocolVersion(cfg.MinVersion));
  SSL_CTX_set_max_proto_version(raw, protocolVersion(cfg.MaxVersion));
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_default_passwd_cb(raw, noPassword);
  static const unsigned char kSessionContext[] = "quorvantil-agent";
  // OpenSSL refuses to resume sessions on a server that asks for client certificates unless a
  // session context is set. The length leaves out the terminating zero: 16 bytes, within OpenSSL's
  // limit of 32.
  SSL_CTX_set_session_id_context(raw, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_alpn_select_cb(raw, selectALPN, nullptr);

  if (Error e = loadCertificateChain(raw, cfg.CertFile); !e.ok()) {
    out.error = e;
    return out;
  }
  if (Error e = loadPrivateKey(raw, cfg.KeyFile, cfg.CertFile); !e.ok()) {
    out.error = e;
    return out;
  }
  if (!cfg.ClientCAFile.empty()) {
    if (Error e = loadClientCAs(raw, cfg.ClientCAFile); !e.ok()) {
      out.error = e;
      return out;
    }
  }

  auto policy = std::make_unique<ClientPolicy>();
  policy->verify = cfg.verifiesClients();
  for (const std::string& s : cfg.ClientAllowedSANs) {
    AllowedSAN a{s};
    // inet_pton returns 1 only for a complete address, so any other text stays a plain name.
    if (inet_pton(AF_INET, s.c_str(), a.ip) == 1)
      a.ipLength = 4;
    else if (inet_pton(AF_INET6, s.c_str(), a.ip) == 1)
      a.ipLength = 16;
    policy->sans.push_back(std::move(a));
  }
  // The unique_ptr still owns the policy if this fails; it is released only after the context has
  // taken it.
  if (SSL_CTX_set_ex_data(raw, policyIndex(), policy.get()) != 1) {
    out.error = errorf("tls: {}", opensslReason());
    return out;
  }
  policy.release();  // freed with the SSL_CTX (freePolicy)

  int mode = SSL_VERIFY_NONE;
  switch (cfg.ClientAuthType) {
    case ClientAuth::NoClientCert:
      break;
    case ClientAuth::RequestClientCert:
    case ClientAuth::VerifyClientCertIfGiven:
      // The handshake goes on when the client sends no certificate. Whether one that is sent must
      // verify is decided by policy->verify in the callback.
      mode = SSL_VERIFY_PEER;
      break;
    case ClientAuth::RequireAnyClientCert:
    case ClientAuth::RequireAndVerifyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
  }
  SSL_CTX_set_verify(raw, mode, mode == SSL_VERIFY_NONE ? nullptr : verifyClient);
  ERR_clear_error();
  out.value = std::move(ctx);
  return out;
}

int64_t nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// An empty path gives the default stamp, so an unset client CA file never counts as changed. A
// failed stat keeps its errno, so a file that vanishes or returns does count.
FileStamp stampOf(const std::string& path) {
  FileStamp s;
  struct stat st {};
  if (path.empty()) return s;
  // Follows symbolic links, so pointing a link at another file shows up as a different inode.
  if (::stat(path.c_str(), &st) != 0) {
    s.err = errno;
    return s;
  }
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeNs = nanos(st.st_mtim);
  s.ctimeNs = nanos(st.st_ctim);
  return s;
}

}  // namespace

Result<std::shared_ptr<TLSContext>> buildTLSContext(const WebTLSConfig& cfg) {
  // asio's context and OpenSSL report some failures by throwing (memory);
  // none of it leaves here.
  try {
    return build(cfg);
  } catch (const std::exception& e) {
    ERR_clear_error();
    return {nullptr, errorf("tls: {}", e.what())};
  }
}

TLSContextSource::TLSContextSource(WebTLSConfig cfg, std::chrono::milliseconds checkEvery)
    : cfg_(std::move(cfg)), checkEvery_(checkEvery) {}

Result<std::shared_ptr<TLSContextSource>> TLSContextSource::make(WebTLSConfig cfg,
                                                                 std::chrono::milliseconds checkEvery) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<TLSContextSource> src(new TLSContextSource(std::move(cfg), checkEvery));
  // Stamped before the files are read: a change during the build then differs from built_ at the
  // next check. Stamping afterwards could record new stamps for old contents.
  src->built_ = src->stamps();
  auto [ctx, err] = buildTLSContext(src->cfg_);
  if (!err.ok()) return {nullptr, err};
  src->ctx_ = std::move(ctx);
  src->builds_ = 1;
  src->nextCheck_ = std::chrono::steady_clock::now() + checkEvery;
  return {std::move(src), {}};
}

std::vector<FileStamp> TLSContextSource::stamps() const {
  return {stampOf(cfg_.CertFile), stampOf(cfg_.KeyFile), stampOf(cfg_.ClientCAFile)};
}

std::shared_ptr<TLSContext> TLSContextSource::current() {
  // Held through the stat calls and a rebuild, so connections arriving meanwhile wait and only one
  // of them builds.
  std::lock_guard lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (now < nextCheck_) return ctx_;
  nextCheck_ = now + checkEvery_;
  std::vector<FileStamp> seen = stamps();
  // A refused set of files is not tried again until a stamp changes. If a new certificate arrives
  // before its key, the mismatch is refused once, and the key's arrival changes the stamps and
  // starts another build. refused_ is empty at first and so never equals the three stamps.
  if (seen == built_ || seen == refused_) return ctx_;
  auto [ctx, err] = buildTLSContext(cfg_);
  if (!err.ok()) {
    refused_ = std::move(seen);
    std::fprintf(stderr, "tls: the changed certificate files are not used, connections keep the previous ones: %s\n",
                 err.message().c_str());
    return ctx_;
  }
  // Connections that took the previous context keep it alive through their own shared_ptr.
  ctx_ = std::move(ctx);
  built_ = std::move(seen);
  refused_.clear();
  ++builds_;
  return ctx_;
}

Result<std::shared_ptr<TLSContextSource>> TLSSourceFor(const WebConfig& web) {
  if (!web.TLSEnabled) return {};
  auto [src, err] = TLSContextSource::make(web.TLS);
  if (!err.ok()) return {nullptr, err.wrap("web config " + web.Path + ": ")};
  return {std::move(src), {}};
}

uint64_t TLSContextSource::builds() const {
  std::lock_guard lk(mu_);
  return builds_;
}

}  // namespace qv::http
