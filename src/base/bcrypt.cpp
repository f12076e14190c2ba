#include "base/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>

namespace qv {

namespace {

constexpr size_t kHashLength = 60;   // "$2b$" cost "$" salt (22) digest (31)
constexpr size_t kSettingLength = 29;  // everything before the digest

bool isHashChar(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// crypt_rn's work area (32 KiB): on the heap, zeroed, one per call.
struct CryptArea {
  std::unique_ptr<crypt_data> data{new crypt_data{}};
};

// crypt_rn of `phrase` (NUL-terminated copy) with `setting`; "" on failure.
std::string cryptText(const std::string& phrase, const std::string& setting) {
  CryptArea area;
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), area.data.get(), sizeof(crypt_data));
  std::string result = out && out[0] != '*' ? std::string(out) : std::string();
  OPENSSL_cleanse(area.data.get(), sizeof(crypt_data));
  return result;
}

// What makes `hash` unusable, judged from its text alone; no error when nothing does.
Error shapeError(std::string_view hash) {
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$")))
    return Error::make("not a bcrypt hash (it must start with $2a$, $2b$ or $2y$)");
  if (hash.size() != kHashLength)
    return errorf("not a bcrypt hash ({} characters, a bcrypt hash has {})", hash.size(), kHashLength);
  const char d1 = hash[4], d2 = hash[5];
  if (d1 < '0' || d1 > '9' || d2 < '0' || d2 > '9' || hash[6] != '$')
    return Error::make("not a bcrypt hash (no two-digit cost after the prefix)");
  const int cost = (d1 - '0') * 10 + (d2 - '0');
  if (cost < 4 || cost > kMaxBcryptCost)
    return errorf("bcrypt cost {} is outside 4 to {}", cost, kMaxBcryptCost);
  for (size_t i = 7; i < hash.size(); ++i)
    if (!isHashChar(hash[i])) return Error::make("not a bcrypt hash (a character outside its alphabet)");
  return {};
}

}  // namespace

int bcryptCost(std::string_view hash) {
  if (!checkBcryptHash(hash).ok()) return 0;
  return (hash[4] - '0') * 10 + (hash[5] - '0');
}

Error checkBcryptHash(std::string_view hash) {
  if (Error e = shapeError(hash); !e.ok()) return e;
  // crypt_rn reads the prefix, cost and salt; the same salt at the lowest
  // cost tells whether it accepts them without paying the configured cost.
  std::string setting(hash.substr(0, kSettingLength));
  setting[4] = '0';
  setting[5] = '4';
  const std::string probe = cryptText("probe", setting);
  if (probe.size() != kHashLength || probe.compare(0, kSettingLength, setting) != 0)
    return Error::make("not a bcrypt hash the system's crypt accepts (bad salt)");
  return {};
}

bool bcryptMatches(std::string_view password, std::string_view hash) {
  if (!shapeError(hash).ok() || password.find('\0') != std::string_view::npos) return false;
  std::string phrase(password);
  const std::string out = cryptText(phrase, std::string(hash));
  OPENSSL_cleanse(phrase.data(), phrase.size());
  return out.size() == kHashLength && CRYPTO_memcmp(out.data(), hash.data(), kHashLength) == 0;
}

std::string bcryptDecoyHash(int cost) {
  if (cost < 4 || cost > kMaxBcryptCost) return {};
  std::array<unsigned char, 16> salt{};
  std::array<unsigned char, 24> secret{};
  if (RAND_bytes(salt.data(), salt.size()) != 1 || RAND_bytes(secret.data(), secret.size()) != 1) return {};
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(salt.data()),
                        static_cast<int>(salt.size()), setting, sizeof setting))
    return {};
  // A password of printable characters no client can know.
  std::string phrase;
  for (unsigned char b : secret) phrase.push_back(static_cast<char>('!' + b % 94));
  std::string out = cryptText(phrase, setting);
  OPENSSL_cleanse(phrase.data(), phrase.size());
  return out.size() == kHashLength ? out : std::string();
}

}  // namespace qv
