// Audit-log lines: decoding, the JSON form, the label helpers and the fit
// to a byte budget over arbitrary input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "ingest/labels.h"
#include "ingest/waf_budget.h"
#include "ingest/waf_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto [ev, err] = qv::ParseWAFAuditLine(line);
  // The fast decoder agrees with the generic tree, and a reused event (here
  // holding the previous input's decoding) with a fresh one.
  auto ref = qv::parseWAFAuditLineReference(line);
  if (ref.error.message() != err.message() || !(ref.value == ev)) std::abort();
  static qv::WAFEvent reused;
  qv::Error intoErr = qv::ParseWAFAuditLineInto(line, reused);
  if (intoErr.message() != err.message() || (intoErr.ok() && !(reused == ev))) std::abort();
  // Read where it lies, with the first part of the input followed by the
  // rest of it and padding: the same as the tree gives for that part.
  std::string padded(line);
  padded.append(qv::kLinePadding, '}');
  const std::string_view part = std::string_view(padded).substr(0, size / 2);
  auto partRef = qv::parseWAFAuditLineReference(part);
  qv::Error partErr = qv::ParseWAFAuditLineInto(qv::PaddedLine{part}, reused);
  if (partErr.message() != partRef.error.message() || (partErr.ok() && !(reused == partRef.value))) std::abort();
  if (!err.ok()) {
    if (!(ev == qv::WAFEvent{})) std::abort();
    return 0;
  }
  if (ev.ID.empty() || ev.Raw != line) std::abort();
  if (qv::json::encodeCompact(ev).empty()) std::abort();
  // Fitted to a budget taken from the input: within it, still writable, and
  // every message either kept or counted as left out.
  const size_t budget = qv::wafEventBytes(ev) * (size % 5) / 4;
  qv::WAFEvent kept = ev;
  qv::fitWAFEvent(kept, budget);
  if (qv::wafEventBytes(kept) > budget || qv::json::encodeCompact(kept).empty()) std::abort();
  if (kept.Messages.size() + kept.MessagesOmitted != ev.Messages.size() + ev.MessagesOmitted) std::abort();
  if (budget >= qv::wafEventBytes(ev) && !(kept == ev)) std::abort();
  for (const auto& m : ev.Messages) {
    qv::normalizeRuleFile(m.File);
    for (const auto& t : m.Tags) {
      qv::normalizeTagLabel(t);
      qv::paranoiaLevelFromTag(t);
    }
  }
  return 0;
}
