// The web configuration file (server.webConfigFile): TLS, extra response
// headers and basic-authentication users for the agent's HTTP server, in the
// layout Prometheus exporters read:
//
//   tls_server_config:
//     cert_file: server.crt            # relative paths start at the file's directory
//     key_file: server.key
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: clients-ca.crt
//     client_allowed_sans: [scraper.example.net]
//     min_version: TLS12
//     max_version: TLS13
//   http_server_config:
//     headers: {Strict-Transport-Security: max-age=31536000}
//   basic_auth_users:
//     prometheus: $2y$10$...             # bcrypt
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv {

// Largest web configuration file read.
inline constexpr size_t kMaxWebConfigBytes = 1 << 20;
// Most extra response headers, and the longest value of one.
inline constexpr size_t kMaxWebHeaders = 64;
inline constexpr size_t kMaxWebHeaderValue = 4096;
// Most YAML nodes (scalars, nulls, sequences, mappings) in the file.
inline constexpr size_t kMaxYAMLNodes = 100000;
// Most basic-authentication users.
inline constexpr size_t kMaxWebUsers = 128;

// Which client certificates the TLS handshake asks for and how it checks them.
enum class ClientAuth {
  NoClientCert,                // none asked for
  RequestClientCert,           // asked for, not required, not verified
  RequireAnyClientCert,        // required, not verified
  VerifyClientCertIfGiven,     // not required; verified against client_ca_file when sent
  RequireAndVerifyClientCert,  // required and verified against client_ca_file
};

enum class TLSVersion { TLS12, TLS13 };

// tls_server_config. Paths are absolute, or relative to the working directory
// when the web configuration's own path was.
struct WebTLSConfig {
  std::string CertFile;
  std::string KeyFile;
  ClientAuth ClientAuthType = ClientAuth::NoClientCert;
  std::string ClientCAFile;
  std::vector<std::string> ClientAllowedSANs;
  TLSVersion MinVersion = TLSVersion::TLS12;
  TLSVersion MaxVersion = TLSVersion::TLS13;

  // True when the handshake verifies a client certificate against client_ca_file.
  bool verifiesClients() const {
    return ClientAuthType == ClientAuth::VerifyClientCertIfGiven ||
           ClientAuthType == ClientAuth::RequireAndVerifyClientCert;
  }
};

// The whole file. A value-initialised record (no TLS, no headers, no users)
// is plain HTTP without authentication.
struct WebConfig {
  std::string Path;  // the file it was read from; "" when none
  bool TLSEnabled = false;
  WebTLSConfig TLS;  // meaningful when TLSEnabled
  std::vector<std::pair<std::string, std::string>> Headers;  // http_server_config.headers, in file order
  std::vector<std::pair<std::string, std::string>> Users;    // basic_auth_users: name, bcrypt hash

  // True when nothing differs from plain HTTP without authentication.
  bool plain() const { return !TLSEnabled && Headers.empty() && Users.empty(); }
};

// Reads web configuration text; `path` names it in errors and anchors
// relative paths. Errors read "web config <path>: <key>: <problem>", e.g.
// `web config /etc/w.yml: tls_server_config.client_auth_type: unknown value "Foo"`.
Result<WebConfig> ParseWebConfig(std::string_view text, std::string_view path);

// Reads the regular file at `path` (at most kMaxWebConfigBytes) and parses it.
Result<WebConfig> LoadWebConfig(const std::string& path);

// The name client_auth_type gives `a` ("RequireAndVerifyClientCert").
std::string_view clientAuthName(ClientAuth a);

// True for a response header the HTTP server writes itself (Content-Length,
// Connection, ...), which the web configuration may not set.
bool isServerOwnedHeader(std::string_view name);

}  // namespace qv
