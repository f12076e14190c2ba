// The WAF triage routes: the triage table with the exclusion each row
// suggests, the exclusions the agent wrote, and applying or removing one
// through the exclusion file's safe change.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/documents.h"
#include "api/server.h"
#include "api/url.h"
#include "api/writers.h"
#include "base/text_cut.h"
#include "ingest/json_tree.h"
#include "nginx/config_manager.h"
#include "api/triage_suggestion.h"
#include "telemetry/state.h"

namespace qv {

namespace {

// Counted from when the request was received, so time spent before the handler runs uses up part
// of it.
constexpr std::chrono::seconds kChangeLimit{45};
constexpr int64_t kDefaultTriageRows = 100;

// The lowest id of the settings range that `taken` does not hold; 0 when none is free.
int64_t lowestFreeID(const Config& cfg, const std::vector<WAFExclusion>& taken) {
  // With a range of 100 to 102 and 100 and 101 taken, this gives 102. An id freed by a removal is
  // given out again.
  for (int64_t id = cfg.WAFExclusionFirstID; id <= cfg.WAFExclusionLastID; ++id) {
    if (std::none_of(taken.begin(), taken.end(), [&](const WAFExclusion& e) { return e.ID == id; })) return id;
  }
  return 0;
}

// What a change request's body asks: {"key": "<row key>"} applies that row's
// suggestion, {"remove": <id>} removes an exclusion.
struct ChangeRequest {
  std::string key;
  // Zero means that no removal was asked, which works because accepted ids start at 1.
  int64_t remove = 0;
  std::string error;
};

ChangeRequest changeRequestOf(std::string_view body) {
  ChangeRequest c;
  auto [value, err] = parseJSON(body);
  if (!err.ok() || !value.isObject()) {
    c.error = "the body is not a JSON object";
    return c;
  }
  const JSONValue* key = value.find("key");
  const JSONValue* remove = value.find("remove");
  // A body with both names is refused, so a request never applies and removes at once. An id
  // arrives as a double: the bounds come first because casting a value outside int64_t is
  // undefined, and up to 9.0e15 whole numbers are exact. The round trip through int64_t then
  // refuses fractions such as 2.5.
  if (key && key->kind == JSONValue::Kind::String && !remove) {
    c.key = key->text;
  } else if (remove && remove->kind == JSONValue::Kind::Number && !key && remove->number >= 1 &&
             remove->number <= 9.0e15 && remove->number == static_cast<double>(static_cast<int64_t>(remove->number))) {
    c.remove = static_cast<int64_t>(remove->number);
  } else {
    c.error = "the body names neither a triage row (\"key\") nor an exclusion id (\"remove\")";
  }
  return c;
}

}  // namespace

void Server::handleWAFTriage(const http::Request& r, http::Response& w) const {
  State* st = requireState(w);
  if (!st) return;
  auto q = http::parseQuery(r.rawQuery);
  // A missing parameter reads as an empty string, which the filter below takes as no restriction.
  const std::string ruleID = q["rule_id"], site = q["site"], location = q["location"];
  int64_t limit = http::parseLimit(q["limit"]);
  // Covers a missing, malformed, zero or negative limit, and keeps the later cast to size_t from
  // wrapping.
  if (limit <= 0) limit = kDefaultTriageRows;

  TriageDocument doc;
  // The matching rows are copied inside the callback, so sorting and building suggestions work on
  // copies, and the counts come from the same read as the rows.
  auto [counts, rows] = st->ReadTriage([&](const WAFTriage& t) {
    std::vector<TriageRow> kept;
    for (const TriageRow& row : t.table().rows()) {
      if ((ruleID.empty() || row.RuleID == ruleID) && (site.empty() || row.Site == site) &&
          (location.empty() || row.Location == location)) {
        kept.push_back(row);
      }
    }
    return std::pair(t.counts(), std::move(kept));
  });
  doc.Correlation = counts;
  // Sorted before the cut, so the limit keeps the rows with the highest counts. The key settles
  // ties, giving equal counts a fixed order.
  std::sort(rows.begin(), rows.end(), [](const TriageRow& a, const TriageRow& b) {
    return a.Count != b.Count ? a.Count > b.Count : a.Key < b.Key;
  });
  if (rows.size() > static_cast<size_t>(limit)) rows.resize(static_cast<size_t>(limit));

  // The id a suggestion shows is the one applying it now would give.
  int64_t nextID = 0;
  // Without a manager, or when the list cannot be read, the suggestions are still shown, with id
  // 0.
  if (manager) {
    doc.ExclusionFile = manager->ExclusionFilePath();
    auto [taken, listErr] = manager->ListExclusions();
    if (listErr.ok()) nextID = lowestFreeID(cfg, taken);
  }
  for (TriageRow& row : rows) {
    TriageEntry entry;
    auto [suggested, refused] = suggestExclusion(row);
    if (refused.ok()) {
      // Every row shows the same id, since each suggestion is shown as if it were the next one
      // applied.
      suggested.ID = nextID;
      entry.Suggestion = TriageSuggestion{suggested, exclusionRule(suggested)};
    } else {
      entry.Refused = refused.message();
    }
    // Moved only after suggestExclusion has read the row.
    entry.Row = std::move(row);
    doc.Rows.push_back(std::move(entry));
  }
  doc.Count = static_cast<int64_t>(doc.Rows.size());
  // A row is written in about 1.5 KB.
  writeJSON(w, doc, 2048 + doc.Rows.size() * 1536);
}

void Server::handleWAFExclusions(const http::Request&, http::Response& w) const {
  ConfigManager* m = requireManager(w);
  if (!m) return;
  auto [list, err] = m->ListExclusions();
  if (!err.ok()) return writeError(w, 500, err.message());
  ExclusionsDocument doc;
  doc.File = m->ExclusionFilePath();
  doc.Count = static_cast<int64_t>(list.size());
  doc.Exclusions = std::move(list);
  writeJSON(w, doc);
}

void Server::handleWAFExclusionChange(const http::Request& r, http::Response& w) const {
  ConfigManager* m = requireManager(w);
  // The state is asked for only when there is a manager, so at most one of the two checks answers
  // the request.
  State* st = m ? requireState(w) : nullptr;
  if (!st) return;
  const ChangeRequest c = changeRequestOf(r.body);
  ExclusionChangeDocument doc;
  // The change gets both the client's disconnect signal and the deadline.
  const OpContext ctx(r.clientGone, r.received + kChangeLimit);
  if (!c.error.empty()) {
    doc.Result.Error = c.error;
  } else if (c.remove != 0) {
    doc.Result = m->RemoveExclusion(ctx, c.remove);
  } else {
    // Returns a copy, so the change to the exclusion file runs after the triage read has ended and
    // does not depend on the row staying in the table.
    auto row = st->ReadTriage([&](const WAFTriage& t) -> std::optional<TriageRow> {
      if (const TriageRow* found = t.table().find(c.key)) return *found;
      return std::nullopt;
    });
    if (!row) {
      // Only a short prefix of the key is repeated, since the client chose its length.
      doc.Result.Error = "no triage row with key " + std::string(utf8Prefix(c.key, 64));
    } else if (auto [suggested, refused] = suggestExclusion(*row); !refused.ok()) {
      doc.Result.Error = "triage row " + row->Key + " suggests no exclusion: " + refused.message();
    } else {
      // The suggestion is worked out again from the current row, so the client sends just a key
      // and cannot alter the rule, target or path. The document returns the exclusion as
      // ApplyExclusion reports it, which may differ from the suggestion in its id.
      ExclusionChange change = m->ApplyExclusion(ctx, suggested);
      doc.Result = std::move(change.Outcome);
      doc.Exclusion = std::move(change.Exclusion);
    }
  }
  // Refused requests and failed changes are reported in the document's Result, not through
  // writeError, so a client reads one form for all outcomes past the first checks.
  writeJSON(w, doc);
}

}  // namespace qv
