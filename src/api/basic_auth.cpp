/*
 * Decides whether a request carries a configured user's Basic credentials and wraps the API's
 * handler with that decision. The Authorization value is parsed into name and password, the name
 * is looked up, and a keyed digest is compared with the user's last verified one; bcrypt runs when
 * that comparison does not settle it. The inline test asks the quick half of the same check first,
 * so that slow checks go to a worker. Each user's remembered digest is shared between threads
 * under that user's own mutex.
 */
#include "api/basic_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "api/writers.h"
#include "base/bcrypt.h"
#include "base/strings.h"

namespace qv {

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict base64 with padding; false on anything else.
bool decodeBase64(std::string_view in, std::string* out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  size_t pad = 0;
  // The final group may end in one or two "=", which count as zero bits and drop as many output
  // bytes: "QQ==" gives v = 0x410000 and the single byte "A". An "=" anywhere else reaches
  // base64Value and is refused.
  if (in.back() == '=') pad = in[in.size() - 2] == '=' ? 2 : 1;
  out->clear();
  out->reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = in[i + k];
      int d;
      if (c == '=' && last && k >= 4 - pad) {
        d = 0;
      } else {
        d = base64Value(c);
        if (d < 0) return false;
      }
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out->push_back(static_cast<char>(v >> 16));
    if (!(last && pad == 2)) out->push_back(static_cast<char>(v >> 8 & 0xff));
    if (!(last && pad >= 1)) out->push_back(static_cast<char>(v & 0xff));
  }
  return true;
}

// The 401 answer; headers set before (by the wrappers outside) are kept.
void unauthorized(http::Response& w) {
  writeError(w, 401, "unauthorized");
  w.headers.set("WWW-Authenticate", "Basic realm=\"quorvantil-agent\", charset=\"UTF-8\"");
}

}  // namespace

bool parseBasicCredentials(std::string_view value, std::string* user, std::string* password) {
  value = trimSpace(value);
  if (value.size() < 6 || !equalFoldASCII(value.substr(0, 5), "Basic") || (value[5] != ' ' && value[5] != '\t'))
    return false;
  std::string_view token = trimSpace(value.substr(6));
  // Bounds the work before decoding: 1024 bytes need at most 342 groups, 1368 characters. Those
  // can still decode to 1026 bytes, hence the second size check after decoding.
  if (token.size() > (kMaxBasicCredentials + 2) / 3 * 4) return false;
  std::string plain;
  if (!decodeBase64(token, &plain) || plain.size() > kMaxBasicCredentials) return false;
  // The first colon separates, so a password may contain colons but a user name cannot.
  const size_t colon = plain.find(':');
  if (colon == std::string::npos) return false;
  *user = plain.substr(0, colon);
  *password = plain.substr(colon + 1);
  OPENSSL_cleanse(plain.data(), plain.size());
  return true;
}

BasicAuth::BasicAuth(std::vector<std::pair<std::string, std::string>> users) {
  int cost = 4;
  for (auto& [name, hash] : users) {
    auto u = std::make_unique<User>();
    u->name = std::move(name);
    u->hash = std::move(hash);
    // The decoy takes the highest cost among the users: with hashes of cost 10 and 12 it is made
    // at 12.
    cost = std::max(cost, bcryptCost(u->hash));
    // User holds a mutex and so cannot be moved; the pointer lets the vector grow.
    users_.push_back(std::move(u));
  }
  decoy_ = bcryptDecoyHash(cost);
  // Without a random key nothing is remembered: every check runs bcrypt.
  remember_ = RAND_bytes(key_.data(), static_cast<int>(key_.size())) == 1;
}

bool BasicAuth::credentials(const http::Request& r, std::string* user, std::string* password) const {
  const std::string* value = nullptr;
  for (const auto& [k, v] : r.headers.fields()) {
    if (!equalFoldASCII(k, "Authorization")) continue;
    if (value) return false;  // more than one: refused
    value = &v;
  }
  return value && parseBasicCredentials(*value, user, password);
}

// The loop goes on after a match, so its length does not depend on the position of the name. If a
// name is listed twice, the later entry wins.
const BasicAuth::User* BasicAuth::find(std::string_view name) const {
  const User* found = nullptr;
  for (const auto& u : users_) {
    const bool same = u->name.size() == name.size() && CRYPTO_memcmp(u->name.data(), name.data(), name.size()) == 0;
    if (same) found = u.get();
  }
  return found;
}

BasicAuth::Digest BasicAuth::digestOf(std::string_view user, std::string_view password) const {
  Digest d{};
  std::string text;
  text.reserve(user.size() + 1 + password.size());
  // Since a parsed name holds no colon, this joined text stands for exactly one pair of name and
  // password.
  text.append(user).push_back(':');
  text.append(password);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), d.data(), &len);
  OPENSSL_cleanse(text.data(), text.size());
  return d;
}

bool BasicAuth::remembered(const User& u, const Digest& d) const {
  std::lock_guard lk(u.mu);
  // The digest is all zeros until a first success, so it counts only once known is set. Both are
  // read under the lock that allowed() holds to write them.
  return u.known && CRYPTO_memcmp(u.digest.data(), d.data(), d.size()) == 0;
}

BasicAuth::Quick BasicAuth::quickCheck(const http::Request& r) const {
  std::string user, password;
  if (!credentials(r, &user, &password)) return Quick::Denied;
  const User* u = find(user);
  const bool known = u && remembered(*u, digestOf(user, password));
  OPENSSL_cleanse(password.data(), password.size());
  // An unknown name also answers NeedsHash, not Denied, so it goes on to the decoy check in
  // allowed().
  return known ? Quick::Allowed : Quick::NeedsHash;
}

bool BasicAuth::allowed(const http::Request& r) const {
  std::string user, password;
  if (!credentials(r, &user, &password)) return false;
  const User* u = find(user);
  const Digest d = digestOf(user, password);
  bool ok = false;
  if (u && remembered(*u, d)) {
    ok = true;
  } else {
    // An unknown user pays the same bcrypt check, against the decoy.
    const bool matches = bcryptMatches(password, u ? u->hash : decoy_);
    ok = u && matches;
    {
      std::lock_guard lk(countMu_);
      ++hashChecks_;
    }
    // A new success replaces the user's earlier digest. When remember_ is false, known stays false
    // and each later request comes back to bcrypt.
    if (ok && remember_) {
      std::lock_guard lk(u->mu);
      u->digest = d;
      u->known = true;
    }
  }
  OPENSSL_cleanse(password.data(), password.size());
  return ok;
}

uint64_t BasicAuth::hashChecks() const {
  std::lock_guard lk(countMu_);
  return hashChecks_;
}

bool isOpenPath(std::string_view path) { return path == "/healthz" || path == "/readyz"; }

std::pair<http::Handler, http::InlineTest> applyWebConfig(const WebConfig& web, http::Handler handler,
                                                          http::InlineTest runsInline) {
  if (!web.Users.empty()) {
    auto auth = std::make_shared<const BasicAuth>(web.Users);
    handler = [auth, next = std::move(handler)](const http::Request& r, http::Response& w) {
      if (isOpenPath(r.path) || auth->allowed(r)) return next(r, w);
      unauthorized(w);
    };
    // Must agree with the handler above: a request reported as inline must not reach bcrypt there.
    // Denied qualifies because allowed() fails on the same header before any hashing.
    runsInline = [auth, next = std::move(runsInline)](const http::Request& r) {
      if (isOpenPath(r.path)) return next ? next(r) : false;
      switch (auth->quickCheck(r)) {
        case BasicAuth::Quick::Denied:
          return true;  // the 401 needs no bcrypt
        case BasicAuth::Quick::Allowed:
          return next ? next(r) : false;
        case BasicAuth::Quick::NeedsHash:
          break;
      }
      return false;  // bcrypt runs on a worker, never on an I/O thread
    };
  }
  if (!web.Headers.empty()) {
    // Wrapped outside the authentication and set after next returns, so the 401 answers carry
    // these headers too.
    handler = [headers = web.Headers, next = std::move(handler)](const http::Request& r, http::Response& w) {
      next(r, w);
      for (const auto& [name, value] : headers) w.headers.set(name, value);
    };
  }
  return {std::move(handler), std::move(runsInline)};
}

}  // namespace qv
