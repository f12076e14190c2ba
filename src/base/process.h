// Child processes: short commands run to completion with a deadline and
// captured output, and long-running children that share the agent's streams.
//
// Children are started with posix_spawn in a process group of their own, with
// standard input from /dev/null, every other descriptor of the agent closed,
// the default signal dispositions and an empty signal mask. A child that is
// killed (deadline, cancellation) is killed together with its process group
// and always reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv {

struct ProcessOptions {
  // Deadline measured from the start; 0 = no deadline.
  std::chrono::milliseconds timeout{0};
  // Cancellation (request gone, agent shutting down) kills the child.
  std::stop_token stop{};
  // true: standard output and standard error through one pipe, in write order;
  // false: standard output only, standard error discarded.
  bool combineOutput = true;
  // Bytes of output kept; the rest is read and dropped so the child never blocks.
  size_t outputLimit = 1 << 20;
};

struct ProcessResult {
  // Captured output (at most outputLimit bytes).
  std::string output;
  // Exit code when the child exited normally, else -1.
  int exitStatus = -1;
  // Killed because the deadline passed.
  bool timedOut = false;
  // Killed because stop was requested.
  bool cancelled = false;
  // Absent on exit 0; "exit status N"; "signal: killed" (or "signal: <name>");
  // or the start failure ("fork/exec /x: no such file or directory",
  // "exec: \"x\": executable file not found in $PATH", "empty command").
  Error error;
};

// Runs argv[0] (a path, or a name looked up in PATH) with the remaining
// arguments, stdin from /dev/null, and waits for it within the options' limits.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& opt = {});

// The text of a wait status as the agent reports it: no error for exit 0,
// "exit status N", "signal: <name>" (with " (core dumped)" when a core was written).
Error waitStatusError(int status);

// A long-running child that shares the agent's standard output and standard
// error; standard input is /dev/null. Destroying a child that was not waited
// for kills and reaps it.
class ChildProcess {
 public:
  // Starts argv[0] (path or PATH name) with its arguments.
  static Result<std::unique_ptr<ChildProcess>> start(const std::vector<std::string>& argv);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's process id.
  pid_t pid() const { return pid_; }

  // Waits until the child ends or `stop` is requested; on stop the child (and
  // its process group) is killed with SIGKILL and reaped. Returns the exit
  // description: none for exit 0, "exit status N", "signal: killed", ...
  // Calling it again after the child was reaped returns the same result.
  Error wait(std::stop_token stop = {});

  // Sends SIGKILL to the child and its process group (no-op once reaped).
  void kill();

  // True once the child has been reaped.
  bool exited() const { return reaped_; }

 private:
  explicit ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

  pid_t pid_;
  int pidfd_;
  bool reaped_ = false;
  Error exitError_;
};

}  // namespace qv
