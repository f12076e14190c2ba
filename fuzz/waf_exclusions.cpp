// Fuzzes the WAF exclusion file and what goes into it: any bytes read as the
// file never crash, and a file that reads renders back to the same
// exclusions; an exclusion (or a triage row's suggestion) built from any
// bytes either is refused or renders to exactly one rule line and reads back
// as itself, so no text from a request can add a line to the rules file.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/triage_suggestion.h"
#include "nginx/waf_exclusions.h"

namespace {

// Rule lines (not comments, not blank) of a rules file.
size_t ruleLines(std::string_view text) {
  size_t n = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line[0] == '#') continue;
    if (!line.starts_with("SecRule REQUEST_FILENAME \"@beginsWith /")) std::abort();
    ++n;
  }
  return n;
}

void roundTrip(const std::vector<qv::WAFExclusion>& list) {
  const std::string text = qv::renderExclusionFile(list);
  if (ruleLines(text) != list.size()) std::abort();
  auto [again, err] = qv::parseExclusionFile(text);
  if (!err.ok() || again.size() != list.size()) std::abort();
  for (size_t i = 0; i < list.size(); ++i) {
    qv::WAFExclusion want = list[i];
    want.Note = qv::safeExclusionNote(want.Note);
    if (!(again[i] == want)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // The bytes as a file.
  if (auto [list, err] = qv::parseExclusionFile(in); err.ok()) roundTrip(list);

  // The bytes as the fields of one exclusion, split at zero bytes.
  std::vector<std::string> parts;
  size_t from = 0;
  while (parts.size() < 5) {
    const size_t at = in.find('\0', from);
    parts.emplace_back(in.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  parts.resize(5);
  qv::WAFExclusion e;
  e.ID = 99000 + static_cast<int64_t>(size % 1000);
  e.RuleID = parts[0];
  e.Target = parts[1];
  e.Path = parts[2];
  e.Key = parts[3];
  e.Note = parts[4];
  if (qv::checkExclusion(e).ok()) roundTrip({e});

  // The same bytes as a triage row: a suggestion is always an exclusion the file can hold.
  qv::TriageRow row;
  row.RuleID = parts[0];
  row.Target = parts[1];
  row.PathPrefix = parts[2];
  row.Key = parts[3];
  row.Site = parts[4];
  row.Count = size;
  auto [suggested, refused] = qv::suggestExclusion(row);
  if (refused.ok()) {
    if (!qv::checkExclusion(suggested).ok()) std::abort();
    suggested.ID = 99000;
    roundTrip({suggested});
  }
  return 0;
}
