// Web configuration text through the reader, from memory and from a file:
// it never throws or crashes, both ways agree, and what it accepts keeps the
// reader's promises (TLS with both files, no server-owned header, usable
// bcrypt hashes, the limits); what it refuses leaves plain HTTP.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/bcrypt.h"
#include "config/web_config.h"
#include "memory_file.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [web, err] = qv::ParseWebConfig(text, "/etc/qv/web.yml");
  check(web.Path == "/etc/qv/web.yml");
  if (!err.ok()) {
    check(web.plain());
    check(err.message().starts_with("web config /etc/qv/web.yml: "));
  } else {
    if (web.TLSEnabled) {
      check(!web.TLS.CertFile.empty() && !web.TLS.KeyFile.empty());
      check(web.TLS.CertFile.front() == '/' && web.TLS.KeyFile.front() == '/');
      check(!(web.TLS.MinVersion == qv::TLSVersion::TLS13 && web.TLS.MaxVersion == qv::TLSVersion::TLS12));
      check(!web.TLS.verifiesClients() || !web.TLS.ClientCAFile.empty());
      check(web.TLS.ClientCAFile.empty() || web.TLS.ClientAuthType != qv::ClientAuth::NoClientCert);
      check(web.TLS.ClientAllowedSANs.empty() || web.TLS.verifiesClients());
    }
    check(web.Headers.size() <= qv::kMaxWebHeaders);
    for (const auto& [name, value] : web.Headers) {
      check(!name.empty() && !qv::isServerOwnedHeader(name));
      check(value.size() <= qv::kMaxWebHeaderValue);
      check(value.find_first_of("\r\n", 0) == std::string::npos && value.find('\0') == std::string::npos);
    }
    check(web.Users.size() <= qv::kMaxWebUsers);
    for (const auto& [name, hash] : web.Users) {
      check(!name.empty() && name.find(':') == std::string::npos);
      check(qv::checkBcryptHash(hash).ok());
    }
  }

  qv::fuzz::MemoryFile file("web", data, size);
  if (file.fd() >= 0) {
    const std::string path = "/proc/self/fd/" + std::to_string(file.fd());
    auto [fromFile, fileErr] = qv::LoadWebConfig(path);
    check(fileErr.ok() == err.ok());
    check(fromFile.Headers == web.Headers && fromFile.Users == web.Users && fromFile.TLSEnabled == web.TLSEnabled);
  }
  return 0;
}
