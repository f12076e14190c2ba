// Audit-log lines: decoding, the JSON form, the label helpers, the matched
// target of a rule message and the fit to a byte budget over arbitrary input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "ingest/labels.h"
#include "ingest/rule_target.h"
#include "ingest/waf_budget.h"
#include "ingest/waf_event.h"

namespace {

bool isCollectionByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// A target as ruleTarget gives it: empty, or a collection name alone or
// followed by ":" and an element (never for a *_NAMES collection), lying
// inside one of the two texts it was read from.
void checkTarget(std::string_view target, std::string_view match, std::string_view data) {
  if (target.empty()) return;
  const auto inside = [&](std::string_view t) {
    return target.data() >= t.data() && target.data() + target.size() <= t.data() + t.size();
  };
  if (!inside(match) && !inside(data)) std::abort();
  if (target[0] < 'A' || target[0] > 'Z') std::abort();
  size_t n = 1;
  while (n < target.size() && isCollectionByte(target[n])) ++n;
  if (n < target.size() && target[n] != ':') std::abort();
  if (target.substr(0, n).ends_with("_NAMES") && n != target.size()) std::abort();
}

// The input as a match and a data text (split at its first NUL byte, else
// the whole input as both): the target is the match's when it gives one,
// else the data's or none, and the copy agrees with the view.
void checkRuleTarget(std::string_view input) {
  const size_t cut = input.find('\0');
  const std::string_view match = input.substr(0, cut);
  const std::string_view data = cut == std::string_view::npos ? input : input.substr(cut + 1);
  const std::string_view target = qv::ruleTargetOf(match, data);
  checkTarget(target, match, data);
  const std::string_view fromMatch = qv::ruleTargetOf(match, "");
  const std::string_view fromData = qv::ruleTargetOf("", data);
  checkTarget(fromMatch, match, "");
  checkTarget(fromData, "", data);
  if (!fromMatch.empty() && target != fromMatch) std::abort();
  if (target != fromMatch && target != fromData) std::abort();
  if (qv::ruleTarget(match, data) != target) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  checkRuleTarget(line);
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
  const std::string document = qv::json::encodeCompact(ev);
  if (document.empty()) std::abort();
  // The matched targets are never part of the JSON form.
  qv::WAFEvent withoutTargets = ev;
  for (auto& m : withoutTargets.Messages) {
    checkTarget(m.Target, m.Target, "");
    m.Target.clear();
  }
  if (qv::json::encodeCompact(withoutTargets) != document) std::abort();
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
