// HTTP Basic authentication of the API against the web configuration's
// basic_auth_users (bcrypt hashes), and the wrapping that applies the web
// configuration's authentication and extra headers to the API's handler.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http_server.h"
#include "config/web_config.h"

namespace qv {

// Longest "user:password" accepted in an Authorization header, decoded.
inline constexpr size_t kMaxBasicCredentials = 1024;

// The user name and password of a "Basic" Authorization value; false when the
// value is not one (another scheme, bad base64, no ":", longer than
// kMaxBasicCredentials decoded).
bool parseBasicCredentials(std::string_view value, std::string* user, std::string* password);

// Checks credentials against the users' bcrypt hashes. A verified credential
// is remembered (as a keyed SHA-256 of "user:password", one per user) so
// that a scraper sending the same one again does not pay bcrypt's cost;
// failures are never remembered, and an unknown user costs a bcrypt check of
// a decoy hash like a known one. Thread-safe.
class BasicAuth {
 public:
  // `users`: name and bcrypt hash, as the web configuration holds them.
  explicit BasicAuth(std::vector<std::pair<std::string, std::string>> users);

  enum class Quick {
    Allowed,    // a remembered credential
    Denied,     // no usable Authorization header
    NeedsHash,  // a credential only bcrypt can decide
  };
  // What can be decided without bcrypt, in microseconds.
  Quick quickCheck(const http::Request& r) const;

  // True when the request carries the credentials of a user (may run bcrypt).
  bool allowed(const http::Request& r) const;

  // Credentials decided by bcrypt so far (for tests and diagnostics).
  uint64_t hashChecks() const;

 private:
  using Digest = std::array<uint8_t, 32>;
  struct User {
    std::string name;
    std::string hash;
    mutable std::mutex mu;
    mutable bool known = false;
    mutable Digest digest{};  // of the last verified "user:password"
  };

  // The credentials of the request's one Authorization header.
  bool credentials(const http::Request& r, std::string* user, std::string* password) const;
  // The user named `name` (every name compared, in constant time for equal lengths); nullptr when none.
  const User* find(std::string_view name) const;
  Digest digestOf(std::string_view user, std::string_view password) const;
  bool remembered(const User& u, const Digest& d) const;

  std::vector<std::unique_ptr<User>> users_;
  std::string decoy_;
  std::array<uint8_t, 32> key_{};  // random per process: the remembered digests mean nothing elsewhere
  bool remember_ = false;
  mutable std::mutex countMu_;
  mutable uint64_t hashChecks_ = 0;
};

// The paths every client may ask without credentials: the probes.
bool isOpenPath(std::string_view path);

// Applies `web` to the API's handler and inline test: with users, every
// request but the probes needs their credentials (401 with
// "WWW-Authenticate: Basic" and the JSON error envelope otherwise), and a
// request that needs a bcrypt check never runs inline; the extra headers are
// set on every answer. A plain configuration returns both unchanged.
std::pair<http::Handler, http::InlineTest> applyWebConfig(const WebConfig& web, http::Handler handler,
                                                          http::InlineTest runsInline);

}  // namespace qv
