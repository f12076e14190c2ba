#include "nginx/config_manager.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/http_client.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/worker.h"
#include "config/sys_error.h"
#include "nginx/snapshot_copy.h"

namespace qv {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kCommandLimit = 30s;
constexpr std::chrono::milliseconds kHealthWindow = 5s;
constexpr std::chrono::milliseconds kHealthAttempt = 1s;
constexpr std::chrono::milliseconds kHealthPause = 250ms;

// The directory path without trailing slashes ("/" stays "/").
std::string withoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Removes `path` and everything below it without following links.
Error removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error::make("unlinkat " + path + ": " + ec.message());
  return {};
}

// The ".snapshot.json" document.
struct SnapshotMeta {
  std::string CreatedAt;
  std::string Source;
};
constexpr auto jsonMembers(const SnapshotMeta*) {
  return std::tuple{json::member("created_at", &SnapshotMeta::CreatedAt),
                    json::member("source", &SnapshotMeta::Source)};
}

void writeSnapshotMeta(const std::string& dir, const std::string& source) {
  std::string doc = json::encode(SnapshotMeta{formatRFC3339(now()), source});
  if (doc.empty()) return;
  if (doc.back() == '\n') doc.pop_back();
  const std::string path = joinPath(dir, ".snapshot.json");
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return;  // the metadata is a courtesy; the copy is the snapshot
  const char* p = doc.data();
  size_t left = doc.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

constexpr std::string_view kSnapshotPrefix = "generated-";

// The time of a snapshot name "generated-YYYYMMDDTHHMMSSZ"; nullopt for any
// other name.
std::optional<Time> snapshotStamp(std::string_view name) {
  if (!startsWith(name, kSnapshotPrefix)) return std::nullopt;
  std::string_view s = name.substr(kSnapshotPrefix.size());
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  std::string rfc;  // "YYYY-MM-DDTHH:MM:SSZ"
  rfc.append(s.substr(0, 4)).append("-").append(s.substr(4, 2)).append("-").append(s.substr(6, 2));
  rfc.append("T").append(s.substr(9, 2)).append(":").append(s.substr(11, 2)).append(":").append(s.substr(13, 2));
  rfc.append("Z");
  return parseRFC3339(rfc);
}

// The latest stamp among the names in `dir` (whatever their kind), if any.
std::optional<Time> newestStamp(const std::string& dir) {
  std::optional<Time> newest;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return newest;
  while (dirent* e = ::readdir(d)) {
    auto t = snapshotStamp(e->d_name);
    if (t && (!newest || *t > *newest)) newest = t;
  }
  ::closedir(d);
  return newest;
}

// True when `inner` is `outer` or lies below it (after resolving both).
bool isWithin(const std::string& inner, const std::string& outer) {
  std::error_code ec1, ec2;
  auto a = std::filesystem::weakly_canonical(inner, ec1);
  auto b = std::filesystem::weakly_canonical(outer, ec2);
  if (ec1 || ec2) return false;
  auto ai = a.begin(), bi = b.begin();
  for (; bi != b.end(); ++ai, ++bi) {
    if (bi->empty()) continue;  // trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

// Why `path` names no snapshot a restore into `generated` (through `backup`)
// may use, or no error.
Error snapshotSourceError(const std::string& path, const std::string& generated, const std::string& backup) {
  if (path.empty()) return Error::make("empty snapshot");
  struct stat st {};
  // A snapshot is a real directory: a link in the snapshots directory is not
  // followed, and nothing inside the generated directory or its backup can
  // serve as one (the restore would destroy its own source).
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || isWithin(path, generated) ||
      isWithin(path, backup) || isWithin(generated, path)) {
    return Error::make("snapshot not found: " + path);
  }
  return {};
}

}  // namespace

ConfigManager::ConfigManager(Config c) : cfg(std::move(c)) {}

std::shared_ptr<ConfigManager> NewConfigManager(const Config& cfg) { return std::make_shared<ConfigManager>(cfg); }

CommandResult ConfigManager::Test(const OpContext& ctx) const {
  auto [output, err] = runCommand(ctx, cfg.TestCommand, kCommandLimit);
  CommandResult r;
  r.OK = err.ok();
  r.Command = cfg.TestCommand;
  r.Output = output;
  r.Error = err.message();
  return r;
}

Result<std::string> ConfigManager::createSnapshot() const {
  if (Error err = mkdirAll(cfg.SnapshotsDir, 0755); !err.ok()) return {"", err};
  // Names sort by time, and "the newest" is the last name: a snapshot made in
  // the same second as another, or after one stamped ahead of this clock,
  // takes the next free second rather than a name that sorts before it.
  constexpr int kAttempts = 64;
  int64_t second = now().unixSec;
  if (auto newest = newestStamp(cfg.SnapshotsDir); newest && newest->unixSec >= second) second = newest->unixSec + 1;
  std::string path;
  for (int i = 0;; ++i, ++second) {
    path = joinPath(cfg.SnapshotsDir, std::string(kSnapshotPrefix) + formatCompactStamp(Time::fromUnix(second)));
    if (::mkdir(path.c_str(), 0755) == 0) break;
    const int e = errno;
    if (e != EEXIST || i + 1 == kAttempts) return {"", Error::make("mkdir " + path + ": " + systemMessage(e))};
  }
  if (Error err = copyDir(cfg.GeneratedDir, path); !err.ok()) {
    removeAll(path);
    return {"", err};
  }
  writeSnapshotMeta(path, cfg.GeneratedDir);
  return {path, {}};
}

Error ConfigManager::restoreSnapshot(const std::string& path) const {
  const std::string generated = withoutTrailingSlash(cfg.GeneratedDir);
  const std::string backup = generated + ".rollback-tmp";
  if (Error err = snapshotSourceError(path, generated, backup); !err.ok()) return err;

  if (Error err = removeAll(backup); !err.ok()) return err;
  bool hadGenerated = true;
  if (::rename(generated.c_str(), backup.c_str()) != 0) {
    if (errno != ENOENT) {
      return Error::make("rename " + generated + " " + backup + ": " + systemMessage(errno));
    }
    hadGenerated = false;
  }
  if (Error err = copyDir(path, generated); !err.ok()) {
    removeAll(generated);
    if (hadGenerated) ::rename(backup.c_str(), generated.c_str());
    return err;
  }
  ::unlink(joinPath(generated, ".snapshot.json").c_str());
  removeAll(backup);
  return {};
}

Error ConfigManager::restoreAndReload(const OpContext& ctx, const std::string& path) const {
  if (Error err = restoreSnapshot(path); !err.ok()) return err;
  CommandResult test = Test(ctx);
  if (!test.OK) return Error::make("restored snapshot failed nginx test: " + test.Error);
  auto [output, err] = runCommand(ctx, cfg.ReloadCommand, kCommandLimit);
  return err;
}

CommandResult ConfigManager::reloadOrRestore(const OpContext& ctx, const std::string& snapshot) const {
  CommandResult r;
  auto [output, reloadErr] = runCommand(ctx, cfg.ReloadCommand, kCommandLimit);
  r.OK = reloadErr.ok();
  r.Command = cfg.ReloadCommand;
  r.Output = output;
  r.Snapshot = snapshot;
  if (!reloadErr.ok()) {
    r.Error = reloadErr.message();
    r.RolledBack = restoreAndReload(ctx, snapshot).ok();
    return r;
  }
  if (!cfg.NginxHealthURL.empty()) {
    if (Error err = waitHTTP(ctx, cfg.NginxHealthURL, kHealthWindow); !err.ok()) {
      r.OK = false;
      r.Error = err.message();
      r.RolledBack = restoreAndReload(ctx, snapshot).ok();
    }
  }
  return r;
}

CommandResult ConfigManager::SafeReload(const OpContext& ctx) {
  std::lock_guard lock(mu);
  CommandResult r;
  auto [snapshot, snapErr] = createSnapshot();
  if (!snapErr.ok()) {
    r.Error = snapErr.message();
    return r;
  }
  CommandResult test = Test(ctx);
  if (!test.OK) {
    test.Snapshot = snapshot;
    return test;
  }
  return reloadOrRestore(ctx, snapshot);
}

CommandResult ConfigManager::Rollback(const OpContext& ctx, std::string_view requested) {
  std::lock_guard lock(mu);
  CommandResult r;
  std::string name(requested);
  if (name.empty()) {
    auto [list, err] = ListSnapshots();
    if (!err.ok()) {
      r.Error = err.message();
      return r;
    }
    if (list.empty()) {
      r.Error = "no snapshots available";
      return r;
    }
    name = list.back().Name;
  }
  if (name.find('/') != std::string::npos || name == "." || name == ".." ||
      name.find('\0') != std::string::npos) {
    r.Error = "snapshot not found: " + name;
    return r;
  }
  const std::string path = joinPath(cfg.SnapshotsDir, name);
  const std::string generated = withoutTrailingSlash(cfg.GeneratedDir);
  if (Error err = snapshotSourceError(path, generated, generated + ".rollback-tmp"); !err.ok()) {
    r.Snapshot = path;
    r.Error = err.message();
    return r;
  }
  // The live configuration may be in no snapshot (changed by hand since the
  // last reload): it is saved first, as the newest snapshot, so that a
  // rollback to the newest brings it back.
  auto [saved, saveErr] = createSnapshot();
  if (!saveErr.ok()) {
    r.Snapshot = path;
    r.Error = "saving the live configuration: " + saveErr.message();
    return r;
  }
  r.SavedSnapshot = saved;
  if (Error err = restoreSnapshot(path); !err.ok()) {
    r.Snapshot = path;
    r.Error = err.message();
    return r;
  }
  CommandResult test = Test(ctx);
  if (!test.OK) {
    test.Snapshot = path;
    test.SavedSnapshot = saved;
    return test;
  }
  auto [output, reloadErr] = runCommand(ctx, cfg.ReloadCommand, kCommandLimit);
  r.OK = reloadErr.ok();
  r.Command = cfg.ReloadCommand;
  r.Output = output;
  r.Snapshot = path;
  r.RolledBack = reloadErr.ok();
  r.Error = reloadErr.message();
  return r;
}

Result<std::vector<SnapshotInfo>> ConfigManager::ListSnapshots() const {
  std::vector<SnapshotInfo> out;
  DIR* d = ::opendir(cfg.SnapshotsDir.c_str());
  if (!d) {
    if (errno == ENOENT) return {{}, {}};
    return {{}, Error::make("open " + cfg.SnapshotsDir + ": " + systemMessage(errno))};
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (startsWith(n, "generated-")) names.push_back(std::move(n));
    errno = 0;
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return {{}, Error::make("readdirent " + cfg.SnapshotsDir + ": " + systemMessage(readErr))};
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string path = joinPath(cfg.SnapshotsDir, n);
    struct stat st {};
    // Directories only; a link is not an entry of this kind.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back(SnapshotInfo{n, path, Time::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
  }
  return {std::move(out), {}};
}

Error waitHTTP(const OpContext& ctx, const std::string& url, std::chrono::milliseconds window) {
  if (Error err = checkHTTPURL(url); !err.ok()) return err;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + window;
  Error last;
  while (Clock::now() < deadline) {
    HTTPGetOptions opt;
    opt.timeout = kHealthAttempt;
    opt.deadline = ctx.deadline;
    opt.stop = ctx.stop;
    opt.maxBody = 0;
    auto [resp, err] = httpGet(url, opt);
    if (!err.ok()) {
      last = err;
    } else if (resp.statusCode >= 200 && resp.statusCode <= 499) {
      return {};
    } else {
      last = Error::make("health endpoint returned " + resp.status);
    }
    auto pauseEnd = Clock::now() + kHealthPause;
    if (ctx.deadline && *ctx.deadline < pauseEnd) {
      sleepUntil(ctx.stop, *ctx.deadline);
      if (Error e = ctx.err(); !e.ok()) return e;
    }
    if (!sleepUntil(ctx.stop, pauseEnd)) return ctx.err();
    if (Error e = ctx.err(); !e.ok()) return e;
  }
  if (!last.ok()) return last;
  return Error::make("health check timed out");
}

}  // namespace qv
