// The acting routes: nginx test, safe reload, rollback, snapshot listing and log replay.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/documents.h"
#include "api/server.h"
#include "api/url.h"
#include "api/writers.h"
#include "ingest/json_tree.h"
#include "nginx/config_manager.h"
#include "pipeline/replay.h"
#include "pipeline/tail_gate.h"
#include "telemetry/state.h"

namespace qv {

namespace {

constexpr std::chrono::seconds kTestLimit{35};
constexpr std::chrono::seconds kReloadLimit{45};

// The request's own context, bounded to `limit` from the request's arrival.
OpContext requestContext(const http::Request& r, std::chrono::seconds limit) {
  return OpContext(r.clientGone, r.received + limit);
}

// The length of the first JSON value at the start of `s` (after white space),
// or 0 when it does not end inside `s`. Only brackets and strings are tracked;
// the value itself is checked by the parser afterwards.
size_t firstValueLength(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i == s.size() || (s[i] != '{' && s[i] != '[')) return s.size();  // scalar: the parser decides
  int depth = 0;
  bool inString = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return 0;
}

}  // namespace

// The snapshot named by a rollback body {"snapshot": "..."}; "" for an empty
// body, a body that is not JSON, or a `snapshot` that is not a string.
std::string rollbackSnapshotFromBody(std::string_view body) {
  size_t n = firstValueLength(body);
  if (n == 0) return {};
  auto [value, err] = parseJSON(body.substr(0, n));
  if (!err.ok() || !value.isObject()) return {};
  const JSONValue* name = value.find("snapshot");
  if (!name || name->kind != JSONValue::Kind::String) return {};
  return name->text;
}

void Server::handleConfigTest(const http::Request& r, http::Response& w) const {
  ConfigManager* m = requireManager(w);
  State* st = m ? requireState(w) : nullptr;
  if (!st) return;
  CommandResult res = m->Test(requestContext(r, kTestLimit));
  st->RecordConfigTest(res.OK);
  writeJSON(w, res);
}

void Server::handleConfigReload(const http::Request& r, http::Response& w) const {
  ConfigManager* m = requireManager(w);
  State* st = m ? requireState(w) : nullptr;
  if (!st) return;
  CommandResult res = m->SafeReload(requestContext(r, kReloadLimit));
  st->RecordReload(res.OK);
  writeJSON(w, res);
}

void Server::handleConfigRollback(const http::Request& r, http::Response& w) const {
  ConfigManager* m = requireManager(w);
  State* st = m ? requireState(w) : nullptr;
  if (!st) return;
  std::string name = http::queryValue(r.rawQuery, "snapshot");
  if (name.empty() && !r.body.empty()) name = rollbackSnapshotFromBody(r.body);
  CommandResult res = m->Rollback(requestContext(r, kReloadLimit), name);
  st->RecordRollback(res.OK);
  writeJSON(w, res);
}

void Server::handleConfigSnapshots(const http::Request&, http::Response& w) const {
  ConfigManager* m = requireManager(w);
  if (!m) return;
  auto [list, err] = m->ListSnapshots();
  if (!err.ok()) {
    writeError(w, 500, err.message());
    return;
  }
  SnapshotsDocument doc;
  doc.Count = static_cast<int64_t>(list.size());
  doc.Snapshots = std::move(list);
  writeJSON(w, doc);
}

void Server::handleTelemetryReplay(const http::Request& r, http::Response& w) const {
  State* st = requireState(w);
  if (!st) return;
  const bool reset = http::queryValue(r.rawQuery, "reset") != "false";
  ReplayDocument doc;
  // The tailers stop between two polls while the replay reads, then go on
  // where it stopped, so no line is counted by both.
  std::optional<TailPause> pause;
  if (tailGate) pause.emplace(*tailGate);
  doc.Replay = ReplayLogs(*st, reset, cfg);
  if (pause) pause->resume({doc.Replay.AccessReached(), doc.Replay.AuditReached()});
  doc.Status = st->Snapshot(version, build, cfg);
  writeJSON(w, doc);
}

}  // namespace qv
