// Audit-log lines: decoding, the JSON form and the label helpers over
// arbitrary input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "ingest/waf_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto [ev, err] = qv::ParseWAFAuditLine(line);
  if (err) {
    if (!(ev == qv::WAFEvent{})) std::abort();
    return 0;
  }
  if (ev.ID.empty() || ev.Raw != line) std::abort();
  if (qv::json::encodeCompact(ev).empty()) std::abort();
  for (const auto& m : ev.Messages) {
    qv::normalizeRuleFile(m.File);
    for (const auto& t : m.Tags) {
      qv::normalizeTagLabel(t);
      qv::paranoiaLevelFromTag(t);
    }
  }
  return 0;
}
