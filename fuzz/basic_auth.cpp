// Authorization values through the Basic parser and the authenticator: no
// input crashes either, the parser keeps its limits, and only alice's right
// password is ever allowed (remembered or not).
#include <crypt.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/basic_auth.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const qv::BasicAuth& auth() {
  static const qv::BasicAuth* a = [] {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    check(crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting) != nullptr);
    crypt_data data{};
    return new qv::BasicAuth({{"alice", crypt_rn("pw", setting, &data, sizeof data)}});
  }();
  return *a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  std::string user, password;
  const bool parsed = qv::parseBasicCredentials(value, &user, &password);
  if (parsed) check(user.size() + 1 + password.size() <= qv::kMaxBasicCredentials && user.find(':') == std::string::npos);

  qv::http::Request r;
  r.method = "GET";
  r.path = r.target = "/metrics";
  r.headers.add("Authorization", value);
  const bool right = parsed && user == "alice" && password == "pw";
  const auto quick = auth().quickCheck(r);
  check(parsed ? quick != qv::BasicAuth::Quick::Denied : quick == qv::BasicAuth::Quick::Denied);
  check(quick != qv::BasicAuth::Quick::Allowed || right);
  // bcrypt only for what could be right, so the fuzzer keeps its pace.
  if (parsed && (user == "alice" || size % 16 == 0)) check(auth().allowed(r) == right);
  return 0;
}
