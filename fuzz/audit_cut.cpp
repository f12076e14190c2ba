// Over-long audit lines: any bytes, split anywhere into the first bytes and
// a rest fed in pieces. The cut agrees with the JSON reader on what is
// valid, its text is valid JSON the audit decoder reads, and the rule
// messages kept and omitted add up to those of the whole line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "ingest/audit_cut.h"
#include "ingest/json_tree.h"
#include "ingest/waf_event.h"

namespace {

size_t count(std::string_view s, std::string_view word) {
  size_t n = 0;
  for (size_t i = s.find(word); i != std::string_view::npos; i = s.find(word, i + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Two bytes choose the split, one the size of the rest's pieces.
  const std::string_view line(reinterpret_cast<const char*>(data) + 3, size - 3);
  const size_t split = (static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8) % (line.size() + 1);
  const size_t step = 1 + data[2] % 64;
  const std::string_view prefix = line.substr(0, split), rest = line.substr(split);

  auto whole = qv::cutAuditLine(prefix, rest);
  qv::AuditLineCut pieces(prefix);
  for (size_t i = 0; i < rest.size(); i += step) pieces.feed(rest.substr(i, step));
  auto inPieces = pieces.finish();
  if (inPieces.error.message() != whole.error.message()) std::abort();

  const std::string_view trimmed = qv::trimSpace(line);
  const bool valid = qv::checkJSON(trimmed).ok();
  if (!whole.ok()) {
    // A syntax or nesting error is the JSON reader's too.
    const std::string& m = whole.error.message();
    if (valid && (m.starts_with("invalid JSON") || m == "unexpected end of JSON input" || m == "exceeded max depth")) {
      std::abort();
    }
    return 0;
  }
  if (!valid) std::abort();
  const qv::AuditCut& c = whole.value;
  if (inPieces.value.begin != c.begin || inPieces.value.end != c.end || inPieces.value.closing != c.closing ||
      inPieces.value.omitted != c.omitted) {
    std::abort();
  }
  if (c.begin > c.end || c.end > prefix.size()) std::abort();
  const std::string text = c.text(prefix);
  if (!qv::checkJSON(text).ok()) std::abort();
  std::string inPlace = "x" + std::string(prefix);
  c.applyTo(inPlace, 1);
  if (inPlace != "x" + text) std::abort();

  auto ev = qv::ParseWAFAuditLine(text);
  // The decoder may still find a number out of range, or a later
  // transaction member that is not an object.
  if (!ev.ok() && !ev.error.message().starts_with("json: cannot unmarshal number") &&
      ev.error.message() != "missing transaction object") {
    std::abort();
  }
  auto full = qv::ParseWAFAuditLine(trimmed);
  if (rest.empty() && full.ok() && (text != trimmed || c.omitted != 0)) std::abort();
  // With one transaction and one messages key, written without escapes,
  // every rule message of the line is either kept or counted as omitted.
  if (ev.ok() && full.ok() && count(line, "transaction") == 1 && count(line, "messages") == 1 &&
      line.find('\\') == std::string_view::npos &&
      ev.value.Messages.size() + c.omitted != full.value.Messages.size()) {
    std::abort();
  }
  return 0;
}
