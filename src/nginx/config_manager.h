// Safe reloads, rollbacks and snapshots of the generated nginx configuration.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "config/config.h"
#include "nginx/run_command.h"
#include "nginx/waf_exclusions.h"

namespace qv {

// Outcome of a configuration test, safe reload or rollback.
struct CommandResult {
  bool OK = false;
  // Argument list of the last command whose outcome this reports.
  std::vector<std::string> Command;
  // That command's combined output, trimmed.
  std::string Output;
  std::string Error;
  // Full path of the snapshot directory involved.
  std::string Snapshot;
  bool RolledBack = false;
  // Full path of the snapshot a rollback saved the live configuration to
  // before restoring: a rollback to the newest snapshot undoes it.
  std::string SavedSnapshot;

  friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

constexpr auto jsonMembers(const CommandResult*) {
  return std::tuple{json::member("ok", &CommandResult::OK),
                    json::member("command", &CommandResult::Command, json::Empty::Omit),
                    json::member("output", &CommandResult::Output, json::Empty::Omit),
                    json::member("error", &CommandResult::Error, json::Empty::Omit),
                    json::member("snapshot", &CommandResult::Snapshot, json::Empty::Omit),
                    json::member("rolled_back", &CommandResult::RolledBack, json::Empty::Omit),
                    json::member("saved_snapshot", &CommandResult::SavedSnapshot, json::Empty::Omit)};
}

// One stored snapshot.
struct SnapshotInfo {
  std::string Name;
  std::string Path;
  Time CreatedAt;

  friend bool operator==(const SnapshotInfo&, const SnapshotInfo&) = default;
};

constexpr auto jsonMembers(const SnapshotInfo*) {
  return std::tuple{json::member("name", &SnapshotInfo::Name), json::member("path", &SnapshotInfo::Path),
                    json::member("created_at", &SnapshotInfo::CreatedAt)};
}

// Outcome of applying a WAF exclusion.
struct ExclusionChange {
  // The change's test, reload and health wait, or why it was refused.
  CommandResult Outcome;
  // The exclusion as written to the file (with its ID and made-safe note;
  // whether it stays there is Outcome.OK), or the request with ID 0 when it
  // was refused before the change began.
  WAFExclusion Exclusion;

  friend bool operator==(const ExclusionChange&, const ExclusionChange&) = default;
};

// The one component that changes the generated configuration on disk or makes
// nginx load it. Safe reloads, rollbacks and exclusion changes are serialised
// by `mu`; tests and listings run beside them. Never call it while holding the
// state lock.
class ConfigManager {
 public:
  explicit ConfigManager(Config cfg);
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // Runs the test command (30-second limit). Takes no lock.
  CommandResult Test(const OpContext& ctx) const;

  // Snapshot, test, reload, health wait; restores the snapshot when the reload
  // or the health wait fails.
  CommandResult SafeReload(const OpContext& ctx);

  // Saves the live configuration as a new snapshot, then restores the named
  // one (the newest when `name` is empty), tests and reloads. A name with "/"
  // or equal to "." or "..", or one that names no snapshot, is refused with
  // nothing saved or changed; a failed save refuses the rollback.
  CommandResult Rollback(const OpContext& ctx, std::string_view name);

  // The stored snapshots, oldest first; empty (no error) when the snapshots
  // directory does not exist.
  Result<std::vector<SnapshotInfo>> ListSnapshots() const;

  // Copies the generated directory into a new "generated-YYYYMMDDTHHMMSSZ"
  // snapshot with its ".snapshot.json"; returns the snapshot path. The stamp
  // is the current second, or the first one after the newest snapshot's when
  // that is not earlier, and never the name of anything already there: the
  // new snapshot is always the newest and never merges into another. A
  // snapshot whose copy fails is removed.
  Result<std::string> createSnapshot() const;

  // Replaces the generated directory with the snapshot at `path` (through the
  // ".rollback-tmp" sibling, put back when the copy fails).
  Error restoreSnapshot(const std::string& path) const;

  // restoreSnapshot, then test and reload.
  Error restoreAndReload(const OpContext& ctx, const std::string& path) const;

  // The ModSecurity rules file of the agent's WAF exclusions:
  // GeneratedDir/modsecurity/quorvantil-exclusions.conf (a directory of its
  // own, as nginx often includes GeneratedDir/*.conf as nginx configuration).
  std::string ExclusionFilePath() const;

  // Writes the exclusion file without exclusions when nothing is at its path
  // (ModSecurity's Include needs the file to exist); changes nothing else.
  Error EnsureExclusionFile() const;

  // The exclusions in the file, in file order; empty (no error) when the file
  // does not exist. A file the agent did not write as it stands is an error.
  Result<std::vector<WAFExclusion>> ListExclusions() const;

  // Adds `e` (refused when checkExclusion refuses it, when one with the same
  // rule, target and path is in the file, or when the settings range has no
  // free id; nothing is written then) with the lowest free id of the range,
  // through the exclusion file's safe change.
  ExclusionChange ApplyExclusion(const OpContext& ctx, WAFExclusion e);

  // Removes the exclusion with rule id `id` ("exclusion not found: N" when the
  // file has none) through the exclusion file's safe change.
  CommandResult RemoveExclusion(const OpContext& ctx, int64_t id);

 private:
  // Reload and health wait of a tested configuration; on failure the snapshot
  // is restored and reloaded (RolledBack tells whether that worked).
  CommandResult reloadOrRestore(const OpContext& ctx, const std::string& snapshot) const;

  // The exclusion file's safe change, `mu` held: snapshot of the generated
  // directory as it is, the file written as `exclusions` atomically, test
  // (the snapshot restored on failure), then reloadOrRestore.
  CommandResult changeExclusions(const OpContext& ctx, const std::vector<WAFExclusion>& exclusions) const;

  // Writes `text` as the exclusion file: its directory made (0755) when
  // missing, a temporary file beside it (0644) renamed over it.
  Error writeExclusionFile(const std::string& text) const;

  Config cfg;
  std::mutex mu;
};

// Builds the process's one manager from the settings.
std::shared_ptr<ConfigManager> NewConfigManager(const Config& cfg);

// Polls `url` until it answers a status from 200 to 499 or `window` passes:
// one-second attempts, 250 ms apart. Errors: the URL's own error at once, the
// context's error when it ends during a pause, else the last attempt's error
// ("health endpoint returned 503 Service Unavailable", a transport error) or
// "health check timed out" when no attempt was made.
Error waitHTTP(const OpContext& ctx, const std::string& url, std::chrono::milliseconds window);

}  // namespace qv
