/*
 * Checks the bcrypt helpers against hashes produced by the system's crypt library, so the expected
 * results do not come from the code under test. The tests make a real hash, then either verify
 * passwords against it or damage it and expect a refusal. Costs of 4 and 5 keep the hashing quick.
 */
#include "base/bcrypt.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// A bcrypt hash of `password` made here with the system's crypt.
std::string makeHash(const std::string& password, int cost, const char* prefix = "$2b$") {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library draws its own salt, so repeated calls give
  // different hashes.
  EXPECT_NE(crypt_gensalt_rn(prefix, static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data{};
  const char* out = crypt_rn(password.c_str(), setting, &data, sizeof data);
  EXPECT_NE(out, nullptr);
  return out ? std::string(out) : std::string();
}

TEST(Bcrypt, AcceptsHashesOfEveryPrefixTheSystemMakes) {
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    const std::string h = makeHash("s3cret", 4, prefix);
    SCOPED_TRACE(h);
    ASSERT_EQ(h.rfind(prefix, 0), 0u);
    EXPECT_TRUE(checkBcryptHash(h).ok()) << checkBcryptHash(h).message();
    EXPECT_EQ(bcryptCost(h), 4);
    EXPECT_TRUE(bcryptMatches("s3cret", h));
    EXPECT_FALSE(bcryptMatches("s3cre", h));
    EXPECT_FALSE(bcryptMatches("s3cret ", h));
    EXPECT_FALSE(bcryptMatches("", h));
  }
}

TEST(Bcrypt, RefusesWhatIsNotAUsableHash) {
  const std::string good = makeHash("pw", 5);
  // Works on a copy, so rows don't affect each other. In "$2b$05$..." position 4 is the first cost
  // digit and 6 the "$" after the cost; salt and digest start at 7.
  auto with = [&](size_t pos, char c) {
    std::string h = good;
    h[pos] = c;
    return h;
  };
  struct Case {
    // A std::string, since a C string would lose everything after the NUL that one row places at
    // position 40.
    std::string hash;
    std::string problem;
  } cases[] = {
      {"", "must start with"},
      {"$1$abc$def", "must start with"},
      {"$2x$" + good.substr(4), "must start with"},
      {"$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA", "must start with"},
      {good.substr(0, 59), "59 characters"},
      {good + "A", "61 characters"},
      {with(4, 'x'), "two-digit cost"},
      {with(6, '.'), "two-digit cost"},
      {"$2b$03$" + good.substr(7), "cost 3 is outside 4 to 16"},
      {"$2b$17$" + good.substr(7), "cost 17 is outside 4 to 16"},
      {"$2b$99$" + good.substr(7), "cost 99 is outside 4 to 16"},
      {with(20, '!'), "outside its alphabet"},
      {with(59, '$'), "outside its alphabet"},
      {with(40, '\0'), "outside its alphabet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    Error e = checkBcryptHash(c.hash);
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.message().find(c.problem), std::string::npos) << e.message();
    EXPECT_EQ(bcryptCost(c.hash), 0);
    // "pw" is the password behind the undamaged hash, so a malformed hash must fail even for the
    // right password.
    EXPECT_FALSE(bcryptMatches("pw", c.hash));
  }
  // The edges of the cost range.
  EXPECT_TRUE(checkBcryptHash("$2b$04$" + good.substr(7)).ok());
  EXPECT_TRUE(checkBcryptHash("$2b$16$" + good.substr(7)).ok());
  EXPECT_EQ(bcryptCost("$2b$16$" + good.substr(7)), 16);
}

TEST(Bcrypt, PasswordWithANulByteNeverMatches) {
  const std::string h = makeHash("ab", 4);
  EXPECT_TRUE(bcryptMatches("ab", h));
  // The explicit length 5 keeps the NUL. A C-string call would stop there, see "ab" and match.
  EXPECT_FALSE(bcryptMatches(std::string("ab\0cd", 5), h));
}

TEST(Bcrypt, DecoyHashesAreFreshAndOfTheirCost) {
  const std::string a = bcryptDecoyHash(5), b = bcryptDecoyHash(5);
  ASSERT_TRUE(checkBcryptHash(a).ok()) << a;
  EXPECT_EQ(bcryptCost(a), 5);
  EXPECT_NE(a, b);
  EXPECT_FALSE(bcryptMatches("", a));
  // Costs just outside 4 to 16 give an empty string instead of a hash.
  EXPECT_EQ(bcryptDecoyHash(3), "");
  EXPECT_EQ(bcryptDecoyHash(17), "");
}

}  // namespace
}  // namespace qv
