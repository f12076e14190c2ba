// bcrypt password hashes as libxcrypt's crypt_rn reads them ($2a$, $2b$, $2y$).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// Highest work factor accepted: each check of a hash of cost 16 already takes
// seconds of CPU, and every wrong password pays it in full.
inline constexpr int kMaxBcryptCost = 16;

// No error when `hash` is a bcrypt hash crypt_rn accepts with a cost from 4 to
// kMaxBcryptCost; otherwise what is wrong with it ("not a bcrypt hash ...").
Error checkBcryptHash(std::string_view hash);

// The cost of a hash checkBcryptHash accepts (0 for anything else).
int bcryptCost(std::string_view hash);

// True when `password` hashes to `hash`; the final comparison takes constant time.
// A password holding a NUL byte never matches.
bool bcryptMatches(std::string_view password, std::string_view hash);

// A fresh hash of a random password of `cost`, for checks that must take as
// long as a real one; "" when the system cannot make one.
std::string bcryptDecoyHash(int cost);

}  // namespace qv
