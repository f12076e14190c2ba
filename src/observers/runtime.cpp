/*
 * Takes snapshots of the state around nginx: a fingerprint of the generated directory, the file
 * status of two logs, and host and process facts. startRuntimeObservers repeats runRuntimePass at
 * an interval, and a pass runs the scans in turn, handing each result to RuntimeRecords. The scans
 * return records by value and put failures inside them, so one that fails does not keep the next
 * from running. The directory scan is a recursive walk that feeds counters and one running SHA-256
 * together; the digest is taken once, after the walk.
 */
#include "observers/runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "base/line_reader.h"
#include "base/strings.h"
#include "base/worker.h"
#include "nginx/run_command.h"
#include "observers/line_scan.h"

namespace qv {

namespace {

Time fileTime(const struct timespec& ts) { return Time::fromUnix(ts.tv_sec, ts.tv_nsec); }

// Incremental SHA-256 over OpenSSL's EVP interface.
class SHA256Stream {
 public:
  SHA256Stream() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const void* data, size_t n) {
    if (n > 0) EVP_DigestUpdate(ctx_.get(), data, n);
  }
  // Finishes the digest, so it is called once and no update may follow. Each byte gives two
  // digits, high half first: 0xa3 becomes "a3".
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md.data(), &len);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; i++) {
      out.push_back(kDigits[md[i] >> 4]);
      out.push_back(kDigits[md[i] & 0xf]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Depth-first walk of the generated directory; stops at the first error.
class GeneratedWalk {
 public:
  explicit GeneratedWalk(GeneratedConfigSummary& out) : out_(out) {}

  // Visits the entry `abs` (relative name `rel`) whose lstat is `st`.
  Error visit(const std::string& abs, const std::string& rel, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return walkDir(abs, rel);
    if (!S_ISREG(st.st_mode)) return {};  // links, sockets, devices, pipes
    // The counters use the lstat result, so a file whose content cannot be read still counts with
    // its full size.
    out_.Files++;
    out_.Bytes += static_cast<uint64_t>(st.st_size);
    Time mod = fileTime(st.st_mtim);
    if (mod > out_.LastModified) out_.LastModified = mod;
    hash_.update(rel.data(), rel.size());
    // A file name cannot contain a zero byte, so this marks where the name ends. Without it, name
    // "ab" with content "c" would hash like name "a" with content "bc".
    const char zero = 0;
    hash_.update(&zero, 1);
    hashContent(abs);
    return {};
  }

  std::string digest() { return hash_.hex(); }

 private:
  // Collects all names and closes the directory before descending, so a deep tree does not hold
  // one descriptor per level. Empty subdirectories leave no trace in the counts or the digest.
  Error walkDir(const std::string& abs, const std::string& rel) {
    // O_NOFOLLOW: a directory swapped for a link after lstat is not entered.
    int fd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fileError("open", abs, errno);
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      int e = errno;
      ::close(fd);
      return fileError("open", abs, e);
    }
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on failure; only errno, cleared before each call,
      // tells them apart.
      errno = 0;
      struct dirent* ent = ::readdir(d);
      if (ent == nullptr) {
        if (errno != 0) {
          int e = errno;
          ::closedir(d);
          return fileError("readdirent", abs, e);
        }
        break;
      }
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    ::closedir(d);
    // readdir promises no order; unsorted, the same tree could give different digests.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string childAbs = abs.back() == '/' ? abs + name : abs + "/" + name;
      // Hashed names are relative to the root, so moving the whole directory keeps the digest:
      // "conf.d" and "a.conf" give "conf.d/a.conf".
      std::string childRel = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      if (::lstat(childAbs.c_str(), &st) != 0) return fileError("lstat", childAbs, errno);
      if (Error err = visit(childAbs, childRel, st); !err.ok()) return err;
    }
    return {};
  }

  // Streams the file into the digest; an unopenable file or a read failure
  // leaves the content (or its rest) out without an error.
  void hashContent(const std::string& abs) {
    int fd = ::open(abs.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // The path may have been replaced since the lstat, so the type is checked again on the open
    // file. O_NONBLOCK above keeps a FIFO put there from hanging the open.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return;
    }
    std::array<char, 64 * 1024> buf;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      hash_.update(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
  }

  GeneratedConfigSummary& out_;
  SHA256Stream hash_;
};

}  // namespace

// An error ends the walk, but the counts and digest gathered before it are still returned beside
// LastError. A `dir` that is itself a link yields no files, since lstat does not follow it.
GeneratedConfigSummary scanGeneratedDir(const std::string& dir) {
  GeneratedConfigSummary out;
  out.UpdatedAt = now();
  GeneratedWalk walk(out);
  struct stat st {};
  Error err;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) err = fileError("lstat", dir, errno);
  } else {
    // The root itself is named "." relative to itself.
    err = walk.visit(dir, S_ISDIR(st.st_mode) ? std::string() : std::string("."), st);
  }
  if (!err.ok()) out.LastError = err.message();
  out.SHA256 = walk.digest();
  return out;
}

LogFileRuntime scanLogFile(const std::string& path, Time lastEventAt) {
  LogFileRuntime out;
  out.Path = path;
  out.UpdatedAt = now();
  struct stat st {};
  // Follows links, unlike the directory walk. A missing log is no error: Exists just stays false.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) out.LastError = fileError("stat", path, errno).message();
    return out;
  }
  out.Exists = true;
  out.Size = static_cast<int64_t>(st.st_size);
  out.ModifiedAt = fileTime(st.st_mtim);
  // Nanoseconds to seconds: 1500000000 gives 1.5. Without a recorded event the age keeps its
  // default.
  if (!lastEventAt.isZero()) out.LastEventAge = static_cast<double>(nanosBetween(lastEventAt, now())) / 1e9;
  return out;
}

std::map<std::string, std::string> readOSRelease(const std::string& path) {
  std::map<std::string, std::string> out;
  scanLines(path, [&](std::string_view raw) {
    std::string_view line = trimSpace(raw);
    if (line.empty() || line.front() == '#') return;
    // Only the first "=" splits, so A="b=c" gives key A and value b=c. A repeated key keeps its
    // last value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view value = line.substr(eq + 1);
    auto isQuote = [](char c) { return c == '"' || c == '\''; };
    while (!value.empty() && isQuote(value.front())) value.remove_prefix(1);
    while (!value.empty() && isQuote(value.back())) value.remove_suffix(1);
    out[std::string(line.substr(0, eq))] = std::string(value);
  });
  return out;
}

NginxProcesses scanNginxProcesses(const std::string& procDir) {
  NginxProcesses out;
  DIR* d = ::opendir(procDir.c_str());
  if (d == nullptr) return out;
  std::vector<std::string> pids;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    pids.emplace_back(name);
  }
  ::closedir(d);
  // Sorted as text, so 10 comes before 9. With several masters the last in this order sets
  // MasterPID, while the workers of all of them are counted.
  std::sort(pids.begin(), pids.end());
  std::string cmdline;
  std::array<char, 4096> buf;
  for (const auto& pid : pids) {
    std::string file = procDir + "/" + pid + "/cmdline";
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // A process may end between the listing and this open, or before the read; it is then skipped.
    if (fd < 0) continue;
    cmdline.clear();
    bool failed = false;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      cmdline.append(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    if (failed) continue;
    // Arguments in cmdline are separated by zero bytes; turned into spaces, they can be searched
    // as one text.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("nginx: master process") != std::string::npos) {
      if (auto id = parseInt64(pid)) out.MasterPID = *id;
    }
    if (cmdline.find("nginx: worker process") != std::string::npos) out.WorkerCount++;
  }
  return out;
}

HostSummary scanHostSummary(const Config& cfg) {
  HostSummary out;
  out.UpdatedAt = now();
  std::array<char, 256> host{};
  // The call is offered one byte less than the buffer holds, so the zero-filled last byte ends the
  // name even when it was cut.
  if (::gethostname(host.data(), host.size() - 1) == 0) out.Hostname = host.data();
  out.OSRelease = readOSRelease("/etc/os-release");
  // No parent context: the pass waits for `nginx -v` even during shutdown.
  auto [version, err] = runCommand(OpContext{}, {cfg.NginxBinary, "-v"}, std::chrono::seconds(5));
  if (!err.ok()) {
    out.LastError = err.message();
  } else {
    out.NginxVersion = version;
  }
  NginxProcesses procs = scanNginxProcesses();
  out.MasterPID = procs.MasterPID;
  out.WorkerCount = procs.WorkerCount;
  return out;
}

// The host scan can wait up to five seconds for the version command; coming last, it does not
// delay the other records. The pass takes no stop token, so once begun it runs to its end.
void runRuntimePass(RuntimeRecords& state, const Config& cfg) {
  state.SetGeneratedConfig(scanGeneratedDir(cfg.GeneratedDir));
  state.SetLogRuntime(kAccessLogName, scanLogFile(cfg.AccessLogPath, state.LogLastEventAt(kAccessLogName)));
  state.SetLogRuntime(kAuditLogName, scanLogFile(cfg.AuditLogPath, state.LogLastEventAt(kAuditLogName)));
  state.SetHostSummary(scanHostSummary(cfg));
}

void startRuntimeObservers(std::stop_token ctx, RuntimeRecords& state, Config cfg) {
  runEvery(intervalOr(cfg.PollIntervalSeconds, 5), ctx, [&] { runRuntimePass(state, cfg); });
}

}  // namespace qv
