/*
 * Starts child processes in process groups of their own and waits for them, either collecting
 * output under a time limit or leaving the child's streams inherited behind a handle. Both ways go
 * through the same spawn step, then a loop that polls the child's pidfd and an eventfd raised by
 * the stop token; a captured run also polls the output pipe. A wait status is taken from the
 * kernel once and then remembered, because after that the pid may belong to another process.
 * Killing goes to the whole group, so helpers that stayed in it end too.
 */
#include "base/process.h"

#include "base/strings.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

extern char** environ;

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// After the child has exited, output still in flight is read for at most this
// long; a grandchild that keeps the pipe open does not hold the caller longer.
constexpr auto kDrainGrace = std::chrono::seconds(1);

// The platform's message for an errno value, lower case as the agent prints it.
std::string errnoText(int err) {
  char buf[256];
  std::string s = strerror_r(err, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// argv[0] as a path to execute: kept when it holds a slash, else searched in PATH.
Result<std::string> resolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name, {}};
  const char* env = std::getenv("PATH");
  std::string_view path = env ? std::string_view(env) : std::string_view("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  size_t start = 0;
  // The bound includes path.size() so that a trailing empty entry is visited: "/bin:" yields
  // "/bin", then start = 5 equals the size and the empty entry becomes ".".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string_view dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate;
    candidate.reserve(dir.size() + 1 + name.size());
    candidate.append(dir).append("/").append(name);
    if (!name.empty() && isExecutableFile(candidate)) return {candidate, {}};
    start = end + 1;
  }
  return {{}, errorf("exec: {}: executable file not found in $PATH", quote(name))};
}


// How the child's standard output and standard error are connected.
struct SpawnIO {
  int outFd = -1;          // descriptor for standard output; -1 = inherit
  int errFd = -1;          // descriptor for standard error; -1 = inherit
  bool errToNull = false;  // standard error to /dev/null
};

// The program is looked up before anything is spawned, so an unknown name costs no process. On
// success the caller owns the pid and has to reap it.
Result<pid_t> spawnChild(const std::vector<std::string>& argv, const SpawnIO& io) {
  if (argv.empty()) return {-1, Error::make("empty command")};
  auto [path, lookErr] = resolveProgram(argv[0]);
  if (!lookErr.ok()) return {-1, lookErr};

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);

  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 gives the child a copy without close-on-exec, so descriptors 1 and 2 survive the exec
  // while the pipe's own descriptors do not. These actions run in the order added, hence before
  // descriptors from 3 up are closed.
  if (io.outFd >= 0) posix_spawn_file_actions_adddup2(&fa, io.outFd, 1);
  if (io.errToNull) {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else if (io.errFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, io.errFd, 2);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Whatever descriptors the rest of the process left without O_CLOEXEC stay behind.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif

  // Blocked and ignored signals would otherwise be inherited through exec. SIGKILL and SIGSTOP are
  // left out because their handling cannot be changed.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child leader of a new group whose id equals its pid; killGroup relies on
  // this when it signals -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  // posix_spawn returns the error number itself, so rc is used for the message and not errno.
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return {-1, errorf("fork/exec {}: {}", path, errnoText(rc))};
  return {pid, {}};
}

// A pidfd turns readable when the process ends, which lets poll wait for it. With -1 the callers
// fall back to short poll timeouts.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
#endif
  (void)pid;
  return -1;
}

// Kills the child and everything in its process group.
void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Blocking reap; returns the wait status.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

// Non-blocking reap: the wait status once the child has ended.
std::optional<int> tryReap(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) return status;
  if (r < 0) return 0;  // not our child any more (reaped elsewhere); treat as ended
  return std::nullopt;
}

// An eventfd that becomes readable once `stop` is requested.
class StopSignal {
 public:
  explicit StopSignal(const std::stop_token& stop)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), cb_(stop, Wake{fd_.fd}) {}
  int fd() const { return fd_.fd; }

 private:
  struct Wake {
    int fd;
    void operator()() const noexcept {
      if (fd < 0) return;
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
  };
  // Must stay declared before cb_: the callback runs inside the constructor if stop was already
  // requested, and on destruction it is unregistered before the descriptor closes.
  Fd fd_;
  std::stop_callback<Wake> cb_;
};

// No time point means wait without limit (-1). Rounding up turns 0.4 ms into 1; rounding down
// would give 0 and spin until the moment arrives. The cap keeps the count within int.
int pollTimeoutMs(std::optional<Clock::time_point> until, Clock::time_point now) {
  if (!until) return -1;
  if (*until <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

}  // namespace

// Only exit code 0 gives an empty error. Exit code 3 reads "exit status 3", and death by SIGKILL
// reads "signal: killed".
Error waitStatusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return errorf("exit status {}", code);
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = strsignal(sig);
    std::string text = name ? name : fmt::format("signal {}", sig);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    if (WCOREDUMP(status)) text += " (core dumped)";
    return errorf("signal: {}", text);
  }
  return errorf("wait status {}", status);
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& opt) {
  ProcessResult res;
  const auto started = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (opt.timeout.count() > 0) deadline = started + opt.timeout;

  int pipefd[2];
  // Close-on-exec keeps a child spawned by another thread from inheriting the write end, which
  // would hold back end of file here.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    res.error = errorf("pipe: {}", errnoText(errno));
    return res;
  }
  Fd readEnd(pipefd[0]);
  Fd writeEnd(pipefd[1]);

  SpawnIO io;
  io.outFd = writeEnd.fd;
  if (opt.combineOutput) {
    io.errFd = writeEnd.fd;
  } else {
    io.errToNull = true;
  }
  auto spawned = spawnChild(argv, io);
  // The parent's copy has to go, or the read end would never report end of file after the child
  // closes its own.
  writeEnd.reset();
  if (!spawned.error.ok()) {
    res.error = spawned.error;
    return res;
  }
  const pid_t pid = spawned.value;

  Fd pidfd(openPidfd(pid));
  StopSignal stopSignal(opt.stop);

  std::optional<int> status;
  std::optional<Clock::time_point> drainUntil;
  char buf[65536];

  // Storing the status marks the child as reaped, so no later step waits for or signals this pid
  // again.
  auto killNow = [&] {
    killGroup(pid);
    status = reap(pid);
  };

  for (;;) {
    // Tested ahead of the deadline, so cancellation wins when both apply. If the child has already
    // ended, only the draining is cut short and its own status stands.
    if (opt.stop.stop_requested()) {
      if (!status) {
        killNow();
        res.cancelled = true;
      }
      break;
    }
    auto now = Clock::now();
    if (deadline && now >= *deadline) {
      if (!status) {
        killNow();
        res.timedOut = true;
      }
      break;
    }
    if (status && (readEnd.fd < 0 || (drainUntil && now >= *drainUntil))) break;

    pollfd fds[3];
    int n = 0;
    int pipeIdx = -1, pidIdx = -1;
    if (readEnd.fd >= 0) {
      pipeIdx = n;
      fds[n++] = {readEnd.fd, POLLIN, 0};
    }
    // Left out once the child is reaped: its pidfd stays readable and would make every poll return
    // at once during draining.
    if (!status && pidfd.fd >= 0) {
      pidIdx = n;
      fds[n++] = {pidfd.fd, POLLIN, 0};
    }
    if (stopSignal.fd() >= 0) fds[n++] = {stopSignal.fd(), POLLIN, 0};

    // The earlier limit wins: with a 5 s deadline and a child ending at 4.5 s, draining could last
    // until 5.5 s but stops at 5 s, without timedOut.
    std::optional<Clock::time_point> wakeAt = deadline;
    if (drainUntil && (!wakeAt || *drainUntil < *wakeAt)) wakeAt = drainUntil;
    int timeoutMs = pollTimeoutMs(wakeAt, now);
    // Without a pidfd the child's end is noticed by polling every 10 ms.
    if (!status && pidfd.fd < 0 && (timeoutMs < 0 || timeoutMs > 10)) timeoutMs = 10;

    int pr = ::poll(fds, n, timeoutMs);
    if (pr < 0 && errno != EINTR) {
      res.error = errorf("poll: {}", errnoText(errno));
      if (!status) killNow();
      break;
    }

    // POLLHUP can arrive without POLLIN once all writers are gone; the read is still needed to see
    // 0 and close the end.
    if (pipeIdx >= 0 && pr > 0 && (fds[pipeIdx].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::read(readEnd.fd, buf, sizeof buf);
      if (r > 0) {
        // Bytes over the limit are read and dropped, so the child does not block on a full pipe.
        // With a limit of 100 and 80 stored, a read of 50 keeps 20.
        size_t keep = 0;
        if (res.output.size() < opt.outputLimit) {
          keep = std::min<size_t>(static_cast<size_t>(r), opt.outputLimit - res.output.size());
        }
        res.output.append(buf, keep);
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        readEnd.reset();
      }
    }
    if (!status && (pidfd.fd < 0 || (pidIdx >= 0 && pr > 0 && (fds[pidIdx].revents & POLLIN)))) {
      status = tryReap(pid);
      if (status) drainUntil = Clock::now() + kDrainGrace;
    }
  }

  if (!status) status = reap(pid);  // not reached in practice; never leave a zombie
  if (WIFEXITED(*status)) res.exitStatus = WEXITSTATUS(*status);
  // A poll failure recorded earlier is kept, since the status would then only describe the kill
  // that followed it.
  if (res.error.ok()) res.error = waitStatusError(*status);
  return res;
}

// ---- ChildProcess -----------------------------------------------------------

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::vector<std::string>& argv) {
  // The default SpawnIO shares the caller's output and error streams; input still comes from
  // /dev/null.
  auto [pid, err] = spawnChild(argv, SpawnIO{});
  if (!err.ok()) return {nullptr, err};
  return {std::unique_ptr<ChildProcess>(new ChildProcess(pid, openPidfd(pid))), {}};
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    killGroup(pid_);
    reap(pid_);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

void ChildProcess::kill() {
  // After reaping, the pid may have been reused, so signalling it could hit an unrelated group.
  if (!reaped_) killGroup(pid_);
}

// Later calls return the stored result. A stop request kills the group and still reaps, so the
// error then usually names the kill signal.
Error ChildProcess::wait(std::stop_token stop) {
  if (reaped_) return exitError_;
  StopSignal stopSignal(stop);
  for (;;) {
    if (stop.stop_requested()) {
      killGroup(pid_);
      exitError_ = waitStatusError(reap(pid_));
      reaped_ = true;
      return exitError_;
    }
    if (auto st = tryReap(pid_)) {
      exitError_ = waitStatusError(*st);
      reaped_ = true;
      return exitError_;
    }
    pollfd fds[2];
    int n = 0;
    // Without a pidfd nothing reports the exit, so the poll below returns every 50 ms for another
    // tryReap.
    if (pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
    if (stopSignal.fd() >= 0) fds[n++] = {stopSignal.fd(), POLLIN, 0};
    ::poll(fds, n, pidfd_ >= 0 ? -1 : 50);
  }
}

}  // namespace qv
