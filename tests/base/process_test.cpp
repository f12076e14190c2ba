/*
 * Runs real shells and small tools through runProcess and ChildProcess and checks the output, exit
 * status and error text that come back. runProcess collects output until the child ends, its
 * deadline passes or a stop is requested; ChildProcess hands out a running child to wait for, kill
 * or destroy. Many tests also check what is left behind, using the helpers for open descriptors,
 * live processes and unreaped children. Those helpers look at the whole test process, so a child
 * or descriptor leaked by one test can make a later one fail.
 */
#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The count includes the descriptor that opendir itself holds, so only the difference between two
// calls means anything. Returns -1 when the directory can't be opened.
int countOpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// True while `pid` is a live process (a zombie does not count).
bool processAlive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string line;
  std::getline(in, line);
  // The command name sits in parentheses and may itself contain spaces or a ')', so the search
  // runs from the end. In "42 (a) b) S 1" the last ')' is followed by a space and then the state
  // letter, S.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  return line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// True when this process has no unreaped children.
bool noChildrenLeft() {
  int status;
  // With WNOHANG, waitpid gives 0 while a child still runs and a pid when it has just reaped a
  // zombie; only -1 with ECHILD means there are none. A failing check may therefore reap the
  // zombie it found.
  return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

ProcessResult sh(const std::string& script, ProcessOptions opt = {}) {
  return runProcess({"/bin/sh", "-c", script}, opt);
}

TEST(RunProcess, CombinedOutputKeepsWriteOrderAndExitZeroIsNoError) {
  auto r = sh("echo one; echo two >&2; echo three");
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(r.cancelled);
}

TEST(RunProcess, StdoutOnlyDiscardsStderr) {
  ProcessOptions opt;
  opt.combineOutput = false;
  auto r = sh("echo out; echo err >&2", opt);
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(r.output, "out\n");
}

TEST(RunProcess, ExitStatusAndSignalsAreDescribed) {
  // A child ended by a signal has no exit code, so exitStatus is -1 and only the error text names
  // the signal. In the scripts $$ is the shell's own pid, so it kills itself.
  struct Case {
    std::string script;
    int exitStatus;
    std::string error;
  } cases[] = {
      {"exit 3", 3, "exit status 3"},
      {"echo partial; exit 1", 1, "exit status 1"},
      {"kill -KILL $$", -1, "signal: killed"},
      {"kill -TERM $$", -1, "signal: terminated"},
      {"kill -INT $$", -1, "signal: interrupt"},
      {"kill -HUP $$", -1, "signal: hangup"},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << c.script;
    ASSERT_FALSE(r.error.ok()) << c.script;
    EXPECT_EQ(r.error.message(), c.error) << c.script;
    EXPECT_FALSE(r.timedOut) << c.script;
  }
  // A failing exit doesn't discard what was written before it.
  EXPECT_EQ(sh("echo partial; exit 1").output, "partial\n");
}

TEST(RunProcess, StartFailuresAreReported) {
  auto missing = runProcess({"/nonexistent/qv-tool", "-x"});
  ASSERT_FALSE(missing.error.ok());
  EXPECT_EQ(missing.error.message(), "fork/exec /nonexistent/qv-tool: no such file or directory");
  EXPECT_EQ(missing.exitStatus, -1);

  // A name without a slash is looked up in PATH, and a failed lookup has its own message, distinct
  // from a failed exec.
  auto notInPath = runProcess({"qv-no-such-program-xyz"});
  ASSERT_FALSE(notInPath.error.ok());
  EXPECT_EQ(notInPath.error.message(), "exec: \"qv-no-such-program-xyz\": executable file not found in $PATH");

  auto empty = runProcess({});
  ASSERT_FALSE(empty.error.ok());
  EXPECT_EQ(empty.error.message(), "empty command");

  char dir[] = "/tmp/qv-proc-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string plain = std::string(dir) + "/not-executable";
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  // Without any execute bit the exec is refused even for root, so the result doesn't depend on who
  // runs the test.
  chmod(plain.c_str(), 0644);
  auto denied = runProcess({plain});
  ASSERT_FALSE(denied.error.ok());
  EXPECT_EQ(denied.error.message(), "fork/exec " + plain + ": permission denied");
  unlink(plain.c_str());
  rmdir(dir);
}

TEST(RunProcess, ProgramNameIsSearchedInPath) {
  auto r = runProcess({"sh", "-c", "echo found"});
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "found\n");
}

TEST(RunProcess, ArgumentsArePassedUnchanged) {
  // The "sh" after the script becomes $0, so "$@" starts at "a b". printf repeats its format for
  // each argument, which makes the empty one visible as []. $HOME stays literal because no shell
  // expands it on the way.
  auto r = runProcess({"/bin/sh", "-c", "printf '[%s]' \"$@\"", "sh", "a b", "", "--x=\"q\"", "$HOME"});
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(r.output, "[a b][][--x=\"q\"][$HOME]");
}

TEST(RunProcess, StdinIsDevNull) {
  // cat would block forever on an inherited terminal or pipe.
  ProcessOptions opt;
  opt.timeout = 5s;
  auto r = sh("cat; readlink /proc/self/fd/0", opt);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.output, "/dev/null\n");
}

TEST(RunProcess, DeadlineKillsTheChild) {
  ProcessOptions opt;
  opt.timeout = 200ms;
  auto start = Clock::now();
  auto r = sh("echo started; sleep 30", opt);
  auto took = Clock::now() - start;
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.cancelled);
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message(), "signal: killed");
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(took, 10s);  // far below the child's own 30 seconds
  EXPECT_TRUE(noChildrenLeft());
}

TEST(RunProcess, ChildThatClosesItsOutputIsStillKilledAtTheDeadline) {
  ProcessOptions opt;
  opt.timeout = 200ms;
  auto start = Clock::now();
  // The shell closes its own output, so the pipe reaches its end long before the child exits. End
  // of output must not be taken for the end of the child, and the deadline must still apply while
  // waiting for the exit.
  auto r = sh("exec >&- 2>&-; sleep 30", opt);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.error.message(), "signal: killed");
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(noChildrenLeft());
}

TEST(RunProcess, DeadlineKillsTheWholeProcessGroup) {
  ProcessOptions opt;
  opt.timeout = 300ms;
  // The grandchild holds the pipe open and would outlive the shell.
  auto r = sh("sleep 30 & echo $!; wait", opt);
  ASSERT_TRUE(r.timedOut);
  pid_t grandchild = std::atoi(r.output.c_str());
  ASSERT_GT(grandchild, 0) << r.output;
  bool gone = false;
  // The killed grandchild is not this process's child, so its end can't be waited for. It is
  // polled instead, for up to 100 times 20 ms, or two seconds.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !processAlive(grandchild);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived";
}

TEST(RunProcess, GrandchildKeepingThePipeOpenDoesNotHoldTheCaller) {
  // The shell exits at once; its background child keeps the output pipe.
  auto start = Clock::now();
  auto r = sh("echo $$; sleep 30 & echo done");
  auto took = Clock::now() - start;
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_FALSE(r.timedOut);
  EXPECT_NE(r.output.find("done\n"), std::string::npos);
  EXPECT_LT(took, 10s);
  // The first output line is the shell's pid, and atoi stops at its newline. It serves as the
  // process group id below, so that the sleep left in the background is killed with the test.
  pid_t group = std::atoi(r.output.c_str());
  ASSERT_GT(group, 0);
  kill(-group, SIGKILL);
}

TEST(RunProcess, OutputFloodIsCappedWithoutBlockingTheChild) {
  ProcessOptions opt;
  opt.outputLimit = 1 << 20;
  opt.timeout = 60s;
  // About 100 MB is written against a limit of 1,048,576 bytes. If reading stopped at the limit,
  // head would block on a full pipe and never reach exit 7; the surplus has to be read and
  // dropped.
  auto r = sh("head -c 100000000 /dev/zero; echo tail-marker >&2; exit 7", opt);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 7);  // the child wrote everything and reached its exit
  EXPECT_EQ(r.output.size(), size_t{1} << 20);
  EXPECT_EQ(r.output.find("tail-marker"), std::string::npos);
}

TEST(RunProcess, SmallLimitKeepsTheBeginning) {
  ProcessOptions opt;
  opt.outputLimit = 5;
  // Eleven bytes with the newline, of which the first five stay. Cutting the output is not an
  // error.
  auto r = sh("echo 0123456789", opt);
  EXPECT_EQ(r.output, "01234");
  EXPECT_TRUE(r.error.ok());
}

TEST(RunProcess, StopRequestKillsTheChild) {
  std::stop_source src;
  ProcessOptions opt;
  opt.stop = src.get_token();
  // The delay gives the child time to be running when the stop arrives. The thread uses src by
  // reference, so it is joined before the test ends.
  std::thread stopper([&] {
    std::this_thread::sleep_for(150ms);
    src.request_stop();
  });
  auto start = Clock::now();
  auto r = sh("sleep 30", opt);
  stopper.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.error.message(), "signal: killed");
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(noChildrenLeft());
}

TEST(RunProcess, StopAlreadyRequestedKillsAtOnce) {
  std::stop_source src;
  src.request_stop();
  ProcessOptions opt;
  opt.stop = src.get_token();
  auto start = Clock::now();
  auto r = sh("sleep 30", opt);
  EXPECT_TRUE(r.cancelled);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(noChildrenLeft());
}

TEST(RunProcess, NoDescriptorLeaksAndNoZombies) {
  // Warm up whatever the library opens once.
  sh("true");
  int before = countOpenFds();
  ProcessOptions quick;
  quick.timeout = 100ms;
  // Each round takes five ways out: success, failing exit, deadline, failed exec and failed PATH
  // lookup. Five rounds turn even a single leaked descriptor per round into a clear difference.
  for (int i = 0; i < 5; ++i) {
    sh("echo hi");
    sh("exit 2");
    sh("sleep 5", quick);
    runProcess({"/nonexistent/tool"});
    runProcess({"qv-no-such-program-xyz"});
  }
  EXPECT_EQ(countOpenFds(), before);
  EXPECT_TRUE(noChildrenLeft());
}

TEST(RunProcess, ChildInheritsNoDescriptorsOfTheAgent) {
  // Deliberately without O_CLOEXEC, at a low and at a high number.
  int leaky = open("/dev/null", O_RDONLY);
  // A number below 3 would collide with the standard streams, which the script expects to be open
  // in the child.
  ASSERT_GE(leaky, 3);
  ASSERT_EQ(dup2(leaky, 200), 200);
  std::string script = "for n in 0 1 2 " + std::to_string(leaky) +
                       " 200; do [ -e /proc/$$/fd/$n ] && echo open $n || echo closed $n; done";
  auto r = sh(script);
  close(leaky);
  close(200);
  EXPECT_EQ(r.output, "open 0\nopen 1\nopen 2\nclosed " + std::to_string(leaky) + "\nclosed 200\n");
}

TEST(RunProcess, ChildStartsWithAnEmptySignalMask) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // A blocked mask is inherited through fork and exec. If it weren't reset for the child, SIGTERM
  // would stay pending and the shell would print "survived" after three seconds, still inside the
  // five-second deadline.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  ProcessOptions opt;
  opt.timeout = 5s;
  auto r = sh("kill -TERM $$; sleep 3; echo survived", opt);
  // Restored so that later tests on this thread don't run with SIGTERM blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(r.error.message(), "signal: terminated");
  EXPECT_EQ(r.output, "");
}

TEST(ChildProcess, WaitReportsTheExit) {
  auto [child, err] = ChildProcess::start({"/bin/sh", "-c", "exit 4"});
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_GT(child->pid(), 0);
  auto exitErr = child->wait();
  ASSERT_FALSE(exitErr.ok());
  EXPECT_EQ(exitErr.message(), "exit status 4");
  EXPECT_TRUE(child->exited());
  // The kernel hands out an exit status only once, so a second wait has to answer from the
  // remembered result.
  EXPECT_EQ(child->wait().message(), "exit status 4");

  auto [ok, err2] = ChildProcess::start({"true"});
  ASSERT_TRUE(err2.ok());
  EXPECT_TRUE(ok->wait().ok());
  EXPECT_TRUE(noChildrenLeft());
}

TEST(ChildProcess, StartFailure) {
  auto [child, err] = ChildProcess::start({"/nonexistent/exporter", "--flag"});
  EXPECT_EQ(child, nullptr);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "fork/exec /nonexistent/exporter: no such file or directory");
}

TEST(ChildProcess, StopKillsAndReaps) {
  auto [child, err] = ChildProcess::start({"/bin/sh", "-c", "sleep 30"});
  ASSERT_TRUE(err.ok());
  std::stop_source src;
  std::thread stopper([&] {
    std::this_thread::sleep_for(150ms);
    src.request_stop();
  });
  auto start = Clock::now();
  // The stop request makes wait kill the child and then reap it, so no separate kill is needed.
  auto exitErr = child->wait(src.get_token());
  stopper.join();
  EXPECT_EQ(exitErr.message(), "signal: killed");
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(child->exited());
  EXPECT_TRUE(noChildrenLeft());
}

TEST(ChildProcess, KillEndsAWait) {
  auto [child, err] = ChildProcess::start({"sleep", "30"});
  ASSERT_TRUE(err.ok());
  child->kill();
  EXPECT_EQ(child->wait().message(), "signal: killed");
}

TEST(ChildProcess, DestroyingARunningChildKillsAndReapsIt) {
  int before = countOpenFds();
  // Declared outside the block because the child object is gone by the time the pid is checked.
  pid_t pid;
  {
    auto [child, err] = ChildProcess::start({"sleep", "30"});
    ASSERT_TRUE(err.ok());
    pid = child->pid();
    EXPECT_TRUE(processAlive(pid));
  }
  // Checked without polling: destruction must not return before the child is dead. As a zombie
  // would pass this check too, the next one makes sure it was also reaped.
  EXPECT_FALSE(processAlive(pid));
  EXPECT_TRUE(noChildrenLeft());
  EXPECT_EQ(countOpenFds(), before);
}

}  // namespace
}  // namespace qv
