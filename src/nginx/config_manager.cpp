/*
 * Changes the generated nginx configuration in steps that can be undone: copy the directory to a
 * time-stamped snapshot, change the files, run the test command, run the reload command, then poll
 * a health URL if one is set. The operations that change the live configuration take `mu` at their
 * public entry, and the helpers below them take no lock, because a std::mutex cannot be locked
 * twice by one thread. Restoring moves the live directory aside, copies the snapshot in its place
 * and moves the old one back if the copy fails. Exclusion edits read the whole list from its file,
 * alter it and write it back through the same sequence.
 */
#include "nginx/config_manager.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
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

// Applies to one command at a time, so an operation that tests, reloads and then restores can take
// several times this long.
constexpr std::chrono::milliseconds kCommandLimit = 30s;
// The window limits when an attempt may start. Attempts that each use their full second start at
// 0, 1.25, 2.5 and 3.75 s, so a hanging endpoint gets about four tries.
constexpr std::chrono::milliseconds kHealthWindow = 5s;
constexpr std::chrono::milliseconds kHealthAttempt = 1s;
constexpr std::chrono::milliseconds kHealthPause = 250ms;

// The exclusion file's directory and name below the generated directory.
constexpr std::string_view kExclusionDir = "modsecurity";
constexpr std::string_view kExclusionFile = "quorvantil-exclusions.conf";
// The most of the exclusion file that is read or written: over 5,000
// exclusions of the longest kind, five times the default settings range.
constexpr size_t kExclusionFileMax = 8 << 20;

// The directory path without trailing slashes ("/" stays "/").
std::string withoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Removes `path` and everything below it without following links.
Error removeAll(const std::string& path) {
  // The error_code overload reports failure without throwing. A path that does not exist is no
  // error, which restoreSnapshot relies on when there is no old backup to clear.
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
  // O_NOFOLLOW keeps the write from going through a symbolic link to a file elsewhere. The open
  // then fails with ELOOP, and the next step removes the link itself and tries once more.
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
  // The length is checked first, so the fixed positions below exist: 0-7 hold the date, 8 the "T",
  // 9-14 the time and 15 the "Z". Whether the rest are digits in range is left to parseRFC3339.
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
  // An unreadable or missing directory counts as having no stamps; createSnapshot then starts from
  // the clock.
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
  // weakly_canonical accepts a path whose last parts do not exist, which matters because the
  // generated directory or its backup may be absent.
  auto a = std::filesystem::weakly_canonical(inner, ec1);
  auto b = std::filesystem::weakly_canonical(outer, ec2);
  if (ec1 || ec2) return false;
  auto ai = a.begin(), bi = b.begin();
  // Compares whole path components, not characters: "/x/gen-old" is not within "/x/gen", as
  // "gen-old" differs from "gen", while "/x/gen/a" is, because `outer` runs out first.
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
    // The last condition covers the reverse nesting: if the snapshot held the generated directory,
    // the restore would copy a tree into itself.
    return Error::make("snapshot not found: " + path);
  }
  return {};
}

// The text of the file at `path`: "" when it does not exist; an error when it
// is no regular file (opened without blocking, so a FIFO does not hang) or
// holds more than kExclusionFileMax bytes.
Result<std::string> readExclusionText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file reads as empty text, so the first exclusion can be added before the file
    // exists.
    if (errno == ENOENT) return {"", {}};
    return {"", Error::make("open " + path + ": " + systemMessage(errno))};
  }
  struct stat st {};
  // Checked on the open descriptor, not the path, so the file tested is the one that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {"", Error::make("open " + path + ": not a regular file")};
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return {"", Error::make("read " + path + ": " + systemMessage(e))};
    }
    if (n == 0) break;
    // Checked before appending, so the text stays within 8,388,608 bytes; a file of exactly that
    // size is accepted.
    if (text.size() + static_cast<size_t>(n) > kExclusionFileMax) {
      ::close(fd);
      return {"", Error::make("read " + path + ": larger than 8 MiB")};
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(text), {}};
}

// Writes all of `text` to `fd`.
Error writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::make(systemMessage(errno));
    // Without this a write that makes no progress would loop forever.
    if (n == 0) return Error::make("short write");
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The lowest id from `first` to `last` that is not in `used`.
std::optional<int64_t> lowestFreeID(std::vector<int64_t> used, int64_t first, int64_t last) {
  if (first > last) return std::nullopt;
  std::sort(used.begin(), used.end());
  // With `used` sorted as 2, 2, 3, 5 and `first` 2, the candidate goes to 3, skips the second 2,
  // goes to 4 and stops at 5, giving 4. Ids below the range and duplicates are skipped by the same
  // test.
  int64_t candidate = first;
  for (int64_t u : used) {
    if (u < candidate) continue;
    if (u > candidate) break;
    // Tested before the increment, so the candidate cannot pass `last` or overflow.
    if (candidate == last) return std::nullopt;
    ++candidate;
  }
  return candidate;
}

}  // namespace

ConfigManager::ConfigManager(Config c) : cfg(std::move(c)) {}

std::shared_ptr<ConfigManager> NewConfigManager(const Config& cfg) { return std::make_shared<ConfigManager>(cfg); }

// Takes no lock because the operations that hold `mu` call it too.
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
  // With the clock at second 10, a newest stamp of 15 gives 16, one of 10 gives 11, and one of 8
  // leaves 10.
  if (auto newest = newestStamp(cfg.SnapshotsDir); newest && newest->unixSec >= second) second = newest->unixSec + 1;
  std::string path;
  for (int i = 0;; ++i, ++second) {
    path = joinPath(cfg.SnapshotsDir, std::string(kSnapshotPrefix) + formatCompactStamp(Time::fromUnix(second)));
    // mkdir both checks and claims the name in one step, so another process taking it first shows
    // up as EEXIST and the loop moves on a second. Other errors end the loop at once.
    if (::mkdir(path.c_str(), 0755) == 0) break;
    const int e = errno;
    if (e != EEXIST || i + 1 == kAttempts) return {"", Error::make("mkdir " + path + ": " + systemMessage(e))};
  }
  if (Error err = copyDir(cfg.GeneratedDir, path); !err.ok()) {
    // A partial copy left here would be listed as the newest snapshot and could be picked by a
    // rollback.
    removeAll(path);
    return {"", err};
  }
  // Written after the copy, so it replaces a metadata file that came along from the generated
  // directory.
  writeSnapshotMeta(path, cfg.GeneratedDir);
  return {path, {}};
}

Error ConfigManager::restoreSnapshot(const std::string& path) const {
  const std::string generated = withoutTrailingSlash(cfg.GeneratedDir);
  // Needs the trimmed path: "/x/gen/" plus the suffix would name an entry inside the directory,
  // and a directory cannot be renamed into itself.
  const std::string backup = generated + ".rollback-tmp";
  // Comes before the first removal, so a refused snapshot leaves the disk as it was.
  if (Error err = snapshotSourceError(path, generated, backup); !err.ok()) return err;

  // A backup left by an earlier run has to go first, since rename does not replace a directory
  // that has entries.
  if (Error err = removeAll(backup); !err.ok()) return err;
  bool hadGenerated = true;
  if (::rename(generated.c_str(), backup.c_str()) != 0) {
    // ENOENT means there is no live directory to set aside; the restore goes on, and a failed copy
    // then has nothing to put back.
    if (errno != ENOENT) {
      return Error::make("rename " + generated + " " + backup + ": " + systemMessage(errno));
    }
    hadGenerated = false;
  }
  if (Error err = copyDir(path, generated); !err.ok()) {
    // The partial copy must be gone before the backup can take its name again.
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
  // The restored files stay in place here; the reload is skipped, so nginx is not told to load
  // them.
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
    // `Error` keeps the reload's message; how the restore went shows only in RolledBack.
    r.RolledBack = restoreAndReload(ctx, snapshot).ok();
    return r;
  }
  // Without a health URL the reload command's result alone decides.
  if (!cfg.NginxHealthURL.empty()) {
    if (Error err = waitHTTP(ctx, cfg.NginxHealthURL, kHealthWindow); !err.ok()) {
      // The reload had set OK to true. Command and Output still describe the reload, while Error
      // now holds the health failure.
      r.OK = false;
      r.Error = err.message();
      r.RolledBack = restoreAndReload(ctx, snapshot).ok();
    }
  }
  return r;
}

CommandResult ConfigManager::SafeReload(const OpContext& ctx) {
  // Held to the end, so no other change can slip in between the snapshot, the test and the reload.
  std::lock_guard lock(mu);
  CommandResult r;
  auto [snapshot, snapErr] = createSnapshot();
  if (!snapErr.ok()) {
    r.Error = snapErr.message();
    return r;
  }
  CommandResult test = Test(ctx);
  if (!test.OK) {
    // Nothing is restored: the files are as the caller left them, and the snapshot is a copy of
    // them.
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
    // The newest is chosen before the live configuration is saved below. Chosen afterwards, it
    // would be that fresh copy, and the rollback would restore what is already live.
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
  // The name must be one entry of the snapshots directory. A NUL byte is refused because system
  // calls stop reading the path there and would act on a shorter name.
  if (name.find('/') != std::string::npos || name == "." || name == ".." ||
      name.find('\0') != std::string::npos) {
    r.Error = "snapshot not found: " + name;
    return r;
  }
  const std::string path = joinPath(cfg.SnapshotsDir, name);
  const std::string generated = withoutTrailingSlash(cfg.GeneratedDir);
  // restoreSnapshot repeats this check; doing it here as well refuses a bad name before a snapshot
  // is saved for it.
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
  // The restored files stay in place after a failed test. SavedSnapshot names the copy that a
  // further rollback can return to.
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
  // Here the flag means that the requested rollback was loaded, not that a failed change was
  // undone.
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
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before each call, as the loop body may set it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (startsWith(n, "generated-")) names.push_back(std::move(n));
    errno = 0;
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return {{}, Error::make("readdirent " + cfg.SnapshotsDir + ": " + systemMessage(readErr))};
  // Directory order is arbitrary. The stamps have fixed width with the year first, so byte order
  // is time order, and Rollback takes the last entry as the newest.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string path = joinPath(cfg.SnapshotsDir, n);
    struct stat st {};
    // Directories only; a link is not an entry of this kind.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // CreatedAt comes from the directory's modification time, not from the stamp in its name.
    out.push_back(SnapshotInfo{n, path, Time::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
  }
  return {std::move(out), {}};
}

std::string ConfigManager::ExclusionFilePath() const {
  return joinPath(joinPath(withoutTrailingSlash(cfg.GeneratedDir), kExclusionDir), kExclusionFile);
}

Result<std::vector<WAFExclusion>> ConfigManager::ListExclusions() const {
  const std::string path = ExclusionFilePath();
  auto [text, err] = readExclusionText(path);
  if (!err.ok()) return {{}, err};
  auto [list, parseErr] = parseExclusionFile(text);
  if (!parseErr.ok()) return {{}, parseErr.wrap(path + ": ")};
  return {std::move(list), {}};
}

Error ConfigManager::EnsureExclusionFile() const {
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as something at the path and is
  // left alone.
  if (::lstat(ExclusionFilePath().c_str(), &st) == 0) return {};
  if (errno != ENOENT) return Error::make("stat " + ExclusionFilePath() + ": " + systemMessage(errno));
  return writeExclusionFile(renderExclusionFile({}));
}

Error ConfigManager::writeExclusionFile(const std::string& text) const {
  const std::string dir = joinPath(withoutTrailingSlash(cfg.GeneratedDir), kExclusionDir);
  bool madeDir = false;
  if (::mkdir(dir.c_str(), 0755) == 0) {
    // Remembered so that a failure below removes the directory only if this call made it. The
    // chmod sets the full mode, since the umask may have narrowed it: 077 would leave 0700.
    madeDir = true;
    ::chmod(dir.c_str(), 0755);
  } else if (errno != EEXIST) {
    return Error::make("mkdir " + dir + ": " + systemMessage(errno));
  }
  // A link in its place would take the file out of the generated directory
  // (and out of its snapshots).
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error::make("mkdir " + dir + ": not a directory");
  }
  // The temporary file goes first because rmdir needs an empty directory.
  auto undo = [&](const std::string& tmp, Error err) {
    if (!tmp.empty()) ::unlink(tmp.c_str());
    if (madeDir) ::rmdir(dir.c_str());
    return err;
  };
  // The same directory means the same filesystem, which lets the rename replace the file in one
  // step. The leading dot and random ending keep the name out of a "*.conf" include. mkostemp
  // writes the chosen ending into `tmp`.
  std::string tmp = joinPath(dir, "." + std::string(kExclusionFile) + ".XXXXXX");
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return undo("", Error::make("create " + tmp + ": " + systemMessage(errno)));
  Error err = writeAll(fd, text);
  // mkostemp creates the file as 0600, which other users could not read.
  if (err.ok() && ::fchmod(fd, 0644) != 0) err = Error::make(systemMessage(errno));
  // The data is flushed before the rename, so a crash should not leave the final name on an empty
  // or partial file.
  if (err.ok() && ::fsync(fd) != 0) err = Error::make(systemMessage(errno));
  // close runs whatever happened before, and its error counts only if no earlier one is held.
  if (::close(fd) != 0 && err.ok()) err = Error::make(systemMessage(errno));
  if (!err.ok()) return undo(tmp, Error::make("write " + tmp + ": " + err.message()));
  const std::string path = ExclusionFilePath();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return undo(tmp, Error::make("rename " + tmp + " " + path + ": " + systemMessage(errno)));
  }
  return {};
}

CommandResult ConfigManager::changeExclusions(const OpContext& ctx, const std::vector<WAFExclusion>& exclusions) const {
  CommandResult r;
  const std::string text = renderExclusionFile(exclusions);
  // A file the agent could not read back would stop every later change.
  if (text.size() > kExclusionFileMax) {
    r.Error = "exclusion file would be larger than 8 MiB";
    return r;
  }
  // The snapshot holds the configuration before the change: a rollback to it
  // undoes the change.
  auto [snapshot, snapErr] = createSnapshot();
  if (!snapErr.ok()) {
    r.Error = snapErr.message();
    return r;
  }
  if (Error err = writeExclusionFile(text); !err.ok()) {
    r.Error = err.message();
    // The old exclusion file is untouched after a failed write, so the snapshot is reported but
    // not restored.
    r.Snapshot = snapshot;
    return r;
  }
  CommandResult test = Test(ctx);
  if (!test.OK) {
    // nginx has not seen the change: putting the files back is enough.
    test.Snapshot = snapshot;
    test.RolledBack = restoreSnapshot(snapshot).ok();
    return test;
  }
  return reloadOrRestore(ctx, snapshot);
}

ExclusionChange ConfigManager::ApplyExclusion(const OpContext& ctx, WAFExclusion e) {
  ExclusionChange out;
  e.ID = 0;
  // Made safe before the check, so the check sees the note that would be written.
  e.Note = safeExclusionNote(e.Note);
  out.Exclusion = std::move(e);
  if (Error err = checkExclusion(out.Exclusion); !err.ok()) {
    out.Outcome.Error = err.message();
    return out;
  }
  // Held from reading the list until the change is finished; otherwise two callers could pick the
  // same free id or lose each other's entry.
  std::lock_guard lock(mu);
  auto [list, err] = ListExclusions();
  if (!err.ok()) {
    out.Outcome.Error = err.message();
    return out;
  }
  std::vector<int64_t> used;
  used.reserve(list.size());
  for (const auto& x : list) {
    // The note is not compared, so the same rule, target and path with another note is still a
    // duplicate.
    if (x.RuleID == out.Exclusion.RuleID && x.Target == out.Exclusion.Target && x.Path == out.Exclusion.Path) {
      out.Outcome.Error = "exclusion already applied: id " + std::to_string(x.ID);
      return out;
    }
    used.push_back(x.ID);
  }
  // With a range of 100-102 and ids 100 and 102 in use, the new exclusion gets 101; a removed
  // exclusion's id is used again.
  auto id = lowestFreeID(std::move(used), cfg.WAFExclusionFirstID, cfg.WAFExclusionLastID);
  if (!id) {
    out.Outcome.Error = "no free exclusion rule id in " + std::to_string(cfg.WAFExclusionFirstID) + "-" +
                        std::to_string(cfg.WAFExclusionLastID);
    return out;
  }
  out.Exclusion.ID = *id;
  list.push_back(out.Exclusion);
  out.Outcome = changeExclusions(ctx, list);
  return out;
}

CommandResult ConfigManager::RemoveExclusion(const OpContext& ctx, int64_t id) {
  std::lock_guard lock(mu);
  CommandResult r;
  auto [list, err] = ListExclusions();
  if (!err.ok()) {
    r.Error = err.message();
    return r;
  }
  auto it = std::find_if(list.begin(), list.end(), [&](const WAFExclusion& x) { return x.ID == id; });
  if (it == list.end()) {
    r.Error = "exclusion not found: " + std::to_string(id);
    return r;
  }
  list.erase(it);
  // Removing the last exclusion writes a file without exclusions instead of deleting it.
  return changeExclusions(ctx, list);
}

Error waitHTTP(const OpContext& ctx, const std::string& url, std::chrono::milliseconds window) {
  if (Error err = checkHTTPURL(url); !err.ok()) return err;
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps the window's length unchanged when the system time is adjusted.
  const auto deadline = Clock::now() + window;
  Error last;
  while (Clock::now() < deadline) {
    HTTPGetOptions opt;
    opt.timeout = kHealthAttempt;
    // Passed on so that an attempt also ends with the caller's own deadline or stop, not just its
    // one second.
    opt.deadline = ctx.deadline;
    opt.stop = ctx.stop;
    opt.maxBody = 0;
    auto [resp, err] = httpGet(url, opt);
    if (!err.ok()) {
      last = err;
    } else if (resp.statusCode >= 200 && resp.statusCode <= 499) {
      // A 4xx status passes because it shows the server is answering; a 5xx or one below 200 is
      // remembered and tried again.
      return {};
    } else {
      last = Error::make("health endpoint returned " + resp.status);
    }
    auto pauseEnd = Clock::now() + kHealthPause;
    // If the caller's deadline falls within the pause, the wait is cut to it: with 100 ms left it
    // sleeps 100 ms, not 250, and returns the context's error.
    if (ctx.deadline && *ctx.deadline < pauseEnd) {
      sleepUntil(ctx.stop, *ctx.deadline);
      if (Error e = ctx.err(); !e.ok()) return e;
    }
    if (!sleepUntil(ctx.stop, pauseEnd)) return ctx.err();
    if (Error e = ctx.err(); !e.ok()) return e;
  }
  if (!last.ok()) return last;
  // Reached when no attempt ran, as with a window of zero.
  return Error::make("health check timed out");
}

}  // namespace qv
