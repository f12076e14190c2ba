// Settings text through both readers (in memory and from a file descriptor)
// and through the whole load: both readers must deliver the same pairs and
// the loaded record must satisfy what normalisation promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "config/yaml_reader.h"
#include "memory_file.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Pairs fromText;
  qv::Error textErr = qv::readSettingsText(text, "fuzz.yaml", [&](const std::string& k, const std::string& v) {
    fromText.emplace_back(k, v);
  });

  qv::fuzz::MemoryFile file("settings", data, size);
  if (file.fd() >= 0) {
    Pairs fromFile;
    qv::Error fileErr = qv::readSettingsFile(file.fd(), "fuzz.yaml", [&](const std::string& k, const std::string& v) {
      fromFile.emplace_back(k, v);
    });
    check(fromFile == fromText);
    check(fileErr == textErr);
  }

  auto [cfg, err] = qv::LoadConfigText(text, "fuzz.yaml");
  // The load also reads the web configuration file the settings name.
  bool namesWebConfig = false;
  for (const auto& [k, v] : fromText) namesWebConfig |= k == "server.webConfigFile" && !v.empty();
  check(err.ok() == textErr.ok() || (textErr.ok() && namesWebConfig));
  if (err.ok()) {
    check(!cfg.PublicBasePath.empty() && cfg.PublicBasePath.front() == '/' && cfg.PublicBasePath.back() != '/' );
    check(!cfg.TestCommand.empty() && !cfg.ReloadCommand.empty());
    check(cfg.GeoIPCacheSize > 0 && cfg.MaxEvents > 0 && cfg.PollIntervalSeconds > 0);
    check(!cfg.GeoIPLookupBinary.empty());
    (void)cfg.Validate();
  }
  (void)qv::json::encode(cfg);
  return 0;
}
