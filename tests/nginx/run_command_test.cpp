/*
 * Runs shell commands through runCommand and compares the two results it gives back: the trimmed
 * output, and an error whose message is empty on success. The cases go from ordinary exits through
 * a program that cannot start to the three ways a run is cut short: the call's own limit, the
 * context's deadline and a stop request. The last two tests check the texts of OpContext::err and
 * of formatArgs, whose bracketed form also ends the timeout messages.
 */
#include "nginx/run_command.h"

#include <gtest/gtest.h>

#include <thread>

#include "nginx/nginx_instance.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(RunCommand, OutcomesAndTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::string error;
  };
  const Case cases[] = {
      {{}, "", "empty command"},
      {{"sh", "-c", "echo fine"}, "fine", ""},
      {{"sh", "-c", "printf '\\n  spaced out \\t\\n\\n'"}, "spaced out", ""},
      // Output of both streams, in order, trimmed, after the process error.
      {{"sh", "-c", "echo '  first'; echo second >&2; echo third; exit 3"}, "first\nsecond\nthird",
       "exit status 3: first\nsecond\nthird"},
      {{"sh", "-c", "exit 1"}, "", "exit status 1"},
      {{"sh", "-c", "echo '   '; exit 2"}, "", "exit status 2"},
      {{"sh", "-c", "kill -TERM $$"}, "", "signal: terminated"},
  };
  for (const auto& c : cases) {
    auto [out, err] = runCommand({}, c.args, 10s);
    EXPECT_EQ(out, c.output) << formatArgs(c.args);
    EXPECT_EQ(err.message(), c.error) << formatArgs(c.args);
  }
}

TEST(RunCommand, StartFailureIsTheProcessError) {
  auto [out, err] = runCommand({}, {"/nonexistent/quorvantil-test-program", "-t"}, 10s);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(out, "");
  EXPECT_NE(err.message().find("/nonexistent/quorvantil-test-program"), std::string::npos) << err.message();
}

TEST(RunCommand, OwnLimitKillsWithTimeoutText) {
  auto start = std::chrono::steady_clock::now();
  // With exec the shell turns into sleep itself, so no separate child outlives the kill and holds
  // the output stream open for 30 seconds.
  auto [out, err] = runCommand({}, {"sh", "-c", "echo partial; exec sleep 30"}, 300ms);
  // 10 s lies far above the 300 ms limit, so a slow machine passes, and far below the 30 s sleep,
  // so a command left running fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(err.message(), "command timed out: [sh -c echo partial; exec sleep 30]");
  EXPECT_EQ(out, "partial");
}

TEST(RunCommand, EarlierCallerDeadlineWinsAndCountsAsTimeout) {
  auto [out, err] = runCommand(OpContext::withTimeout({}, 300ms), {"sleep", "30"}, 30s);
  EXPECT_EQ(err.message(), "command timed out: [sleep 30]");
}

TEST(RunCommand, ExpiredDeadlineRunsNothing) {
  qv::testing::TempDir dir;
  std::string marker = dir.str("ran");
  // The deadline is already 1 ms past when the call begins; the marker file would betray a touch
  // that was started anyway.
  OpContext ctx({}, std::chrono::steady_clock::now() - 1ms);
  auto [out, err] = runCommand(ctx, {"touch", marker}, 30s);
  EXPECT_EQ(err.message(), "command timed out: [touch " + marker + "]");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunCommand, CancellationKillsTheCommand) {
  std::stop_source src;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto [out, err] = runCommand(OpContext(src.get_token()), {"sh", "-c", "echo going; exec sleep 30"}, 30s);
  // A std::thread still joinable when destroyed ends the whole program, so the join must come
  // before the scope closes.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Killed, not timed out: the process error with its output.
  EXPECT_EQ(err.message(), "signal: killed: going");
  EXPECT_EQ(out, "going");
}

TEST(OpContext, ErrorTexts) {
  EXPECT_TRUE(OpContext().err().ok());
  std::stop_source src;
  OpContext ctx(src.get_token(), std::chrono::steady_clock::now() + 1h);
  EXPECT_TRUE(ctx.err().ok());
  src.request_stop();
  EXPECT_EQ(ctx.err().message(), "context canceled");
  EXPECT_EQ(OpContext({}, std::chrono::steady_clock::now() - 1ms).err().message(), "context deadline exceeded");
}

TEST(FormatArgs, WordsInBrackets) {
  EXPECT_EQ(formatArgs({"/usr/sbin/nginx", "-t"}), "[/usr/sbin/nginx -t]");
  EXPECT_EQ(formatArgs({}), "[]");
  // Words are not quoted, so two arguments here read like three; the text cannot be split back
  // into arguments.
  EXPECT_EQ(formatArgs({"a b", "c"}), "[a b c]");
}

}  // namespace
}  // namespace qv
