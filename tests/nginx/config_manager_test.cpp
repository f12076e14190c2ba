/*
 * Exercises ConfigManager and its copy and health-check helpers on real directories, shell scripts
 * and a private nginx instance. The fixture points a Config at a temporary generated directory, a
 * snapshots directory and the commands to run; each test adjusts that Config before it builds a
 * manager from it. Results are judged from three sides: the returned CommandResult, the directory
 * trees before and after (treeOf), and the log of commands that ran (calls). The sections cover
 * Test, SafeReload, Rollback, listing, copying, WAF exclusions, waitHTTP and JSON in turn.
 */
#include "nginx/config_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "base/loopback_http_server.h"
#include "base/strings.h"
#include "nginx/nginx_instance.h"
#include "nginx/snapshot_copy.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qv::testing::readFile;
using qv::testing::versionConf;
using qv::testing::writeFile;

// Every entry under `root`: relative path -> file content, "<dir>", "<link>"
// or "<other>" (a FIFO, a socket: never opened).
std::map<std::string, std::string> treeOf(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing root gives an empty map, the same as an empty directory, so tests that care about
  // the difference check for existence themselves.
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), root).string();
    // The status of the entry itself, not of what a link points to. Together with an iterator that
    // does not follow directory links, this keeps the walk inside root.
    auto st = it->symlink_status();
    if (fs::is_symlink(st))
      out[rel] = "<link>";
    else if (fs::is_directory(st))
      out[rel] = "<dir>";
    else if (!fs::is_regular_file(st))
      out[rel] = "<other>";
    else
      out[rel] = readFile(it->path());
  }
  return out;
}

// Every entry of the tree but the snapshot metadata.
std::map<std::string, std::string> withoutMeta(std::map<std::string, std::string> tree) {
  // The tree is taken by value, so the caller's map keeps its metadata entry.
  tree.erase(".snapshot.json");
  return tree;
}

// A shell script at `path`; returns its path.
std::string script(const fs::path& path, const std::string& body) {
  // The file must exist before its permissions are set. Writing the same path again replaces the
  // script, which the table tests rely on when they reuse t.sh and r.sh.
  writeFile(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path.string();
}

// Uses lstat so that a link reports its own mode. The mask drops the file type bits, and the
// zeroed struct makes a missing path come back as mode 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A snapshot directory made by hand, as an earlier safe reload would have left it.
fs::path makeSnapshot(const fs::path& snapshots, const std::string& name, const std::string& version) {
  // The directory name decides the order among snapshots, so callers control which one is newest
  // through name. The metadata is the same fixed text for each snapshot made here.
  fs::path p = snapshots / name;
  writeFile(p / "version.conf", versionConf(version));
  writeFile(p / ".snapshot.json", "{\n  \"created_at\": \"2026-01-01T00:00:00Z\",\n  \"source\": \"x\"\n}");
  return p;
}

// Shared setup: a temporary directory, an nginx instance living inside it, and a Config joining
// the two. SetUp does not start nginx; tests that need a live server call nginx_.start()
// themselves, while the configuration test works without one.
class ConfigManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = DefaultConfig();
    cfg_.GeneratedDir = nginx_.generatedDir().string();
    cfg_.SnapshotsDir = dir_.str("snapshots");
    cfg_.TestCommand = nginx_.testCommand();
    cfg_.ReloadCommand = nginx_.reloadCommand();
    cfg_.NginxHealthURL = nginx_.url("/healthz");
  }
  fs::path gen() const { return nginx_.generatedDir(); }
  // The sibling directory in which a restore keeps the old configuration while it copies. Tests
  // check that it is gone afterwards, whether the restore succeeded or not.
  fs::path backup() const { return fs::path(gen().string() + ".rollback-tmp"); }
  fs::path snaps() const { return dir_.path() / "snapshots"; }
  // A command that appends its name to the call log and then runs `then`.
  std::vector<std::string> logged(const std::string& name, const std::string& then = "exit 0") {
    // The name is logged before `then` runs, so a command that fails still leaves its mark. The
    // script file is named after the command, so a second call with the same name replaces the
    // first script.
    return {script(dir_.path() / ("cmd-" + name), "echo " + name + " >> " + dir_.str("calls.log") + "\n" + then)};
  }
  // Gives an empty string when no command has run, which is how tests show that an operation
  // stopped early.
  std::string calls() const { return readFile(dir_.path() / "calls.log"); }

  // Must stay above nginx_: members are initialised in order of declaration and nginx_ takes its
  // path from here, and on destruction the instance goes before the directory it lives in.
  qv::testing::TempDir dir_;
  qv::testing::NginxInstance nginx_{dir_.path()};
  Config cfg_;
};

// ---- Test -------------------------------------------------------------------

TEST_F(ConfigManagerTest, TestPassesAndFailsWithNginxOutput) {
  ConfigManager mgr(cfg_);
  CommandResult ok = mgr.Test({});
  EXPECT_TRUE(ok.OK) << ok.Error;
  EXPECT_EQ(ok.Command, nginx_.testCommand());
  EXPECT_NE(ok.Output.find("syntax is ok"), std::string::npos) << ok.Output;
  EXPECT_EQ(ok.Error, "");
  EXPECT_EQ(ok.Snapshot, "");
  EXPECT_FALSE(ok.RolledBack);

  // The same manager is used again, so the second result shows that the files are read anew on
  // each test.
  writeFile(gen() / "broken.conf", "this is not nginx\n");
  CommandResult bad = mgr.Test({});
  EXPECT_FALSE(bad.OK);
  EXPECT_EQ(bad.Command, nginx_.testCommand());
  EXPECT_NE(bad.Output.find("broken.conf"), std::string::npos) << bad.Output;
  // The error of a failed command is its exit status, a colon and the output. With no output the
  // colon is left out, as the reload rows further down show.
  EXPECT_EQ(bad.Error, "exit status 1: " + bad.Output);
}

// An empty command is reported as a failed result, not run. In the JSON the empty members vanish
// and just ok and error remain.
TEST_F(ConfigManagerTest, EmptyTestCommand) {
  cfg_.TestCommand.clear();
  ConfigManager mgr(cfg_);
  CommandResult r = mgr.Test({});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "empty command");
  EXPECT_TRUE(r.Command.empty());
  EXPECT_EQ(json::encodeCompact(r), R"({"ok":false,"error":"empty command"})");
}

// ---- SafeReload against a running nginx -----------------------------------------

TEST_F(ConfigManagerTest, SafeReloadAppliesTheNewConfiguration) {
  ASSERT_TRUE(nginx_.start());
  ASSERT_EQ(nginx_.get("/version"), "v1\n");
  // On disk only: the running nginx goes on serving v1 until a reload makes it read the file.
  writeFile(gen() / "version.conf", versionConf("v2"));
  ConfigManager mgr(cfg_);
  // Cut to whole seconds, because a snapshot stamp carries no fraction. One made within this
  // second would otherwise compare as earlier than the start of the test.
  Time before = Time::fromUnix(now().unixSec);
  CommandResult r = mgr.SafeReload({});
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Command, nginx_.reloadCommand());
  EXPECT_EQ(r.Error, "");
  EXPECT_FALSE(r.RolledBack);
  // The reload command returns before the new workers answer, so the version is polled rather than
  // read once.
  EXPECT_TRUE(nginx_.waitFor("/version", "v2\n"));

  // The snapshot holds the configuration that was applied.
  fs::path snap(r.Snapshot);
  EXPECT_EQ(snap.parent_path(), snaps());
  EXPECT_TRUE(std::regex_match(snap.filename().string(), std::regex("generated-[0-9]{8}T[0-9]{6}Z")));
  EXPECT_EQ(readFile(snap / "version.conf"), versionConf("v2"));
  auto [list, err] = mgr.ListSnapshots();
  ASSERT_TRUE(err.ok());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, snap.filename().string());
  EXPECT_EQ(list[0].Path, r.Snapshot);
  EXPECT_GE(list[0].CreatedAt, before);
  // The generated directory itself is left as it was.
  EXPECT_FALSE(fs::exists(gen() / ".snapshot.json"));
  EXPECT_FALSE(fs::exists(backup()));
}

// The snapshot is made before the test runs, so the result names one even though nothing was
// reloaded. With nginx still on its old configuration there is nothing to restore, hence
// RolledBack is false and the broken file stays on disk for the operator.
TEST_F(ConfigManagerTest, SafeReloadStopsWhenTheTestFails) {
  ASSERT_TRUE(nginx_.start());
  writeFile(gen() / "version.conf", versionConf("v2"));
  writeFile(gen() / "broken.conf", "server_tokens maybe;\n");
  auto before = treeOf(gen());
  ConfigManager mgr(cfg_);
  CommandResult r = mgr.SafeReload({});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Command, nginx_.testCommand());
  EXPECT_NE(r.Output.find("broken.conf"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Error, "exit status 1: " + r.Output);
  EXPECT_FALSE(r.RolledBack);
  ASSERT_FALSE(r.Snapshot.empty());
  EXPECT_TRUE(fs::is_directory(r.Snapshot));
  EXPECT_EQ(readFile(fs::path(r.Snapshot) / "broken.conf"), "server_tokens maybe;\n");
  // nginx untouched, files untouched.
  EXPECT_EQ(nginx_.get("/version"), "v1\n");
  EXPECT_EQ(treeOf(gen()), before);
}

// Test and reload succeed and the health check alone fails. The result keeps the reload command
// and the health error, while RolledBack tells that the restore with its own test and reload went
// through. As the snapshot was taken from the files being applied, restoring it brings back v2,
// not v1.
TEST_F(ConfigManagerTest, SafeReloadRestoresWhenHealthAnswers503) {
  ASSERT_TRUE(nginx_.start());
  writeFile(gen() / "version.conf", versionConf("v2"));
  cfg_.NginxHealthURL = nginx_.url("/unhealthy");
  ConfigManager mgr(cfg_);
  CommandResult r = mgr.SafeReload({});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Command, nginx_.reloadCommand());
  // The status line as nginx sends it.
  EXPECT_EQ(r.Error, "health endpoint returned 503 Service Temporarily Unavailable");
  EXPECT_TRUE(r.RolledBack);
  EXPECT_FALSE(r.Snapshot.empty());
  // The restore put the snapshot back (the same files) without its metadata.
  EXPECT_EQ(readFile(gen() / "version.conf"), versionConf("v2"));
  EXPECT_FALSE(fs::exists(gen() / ".snapshot.json"));
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_TRUE(nginx_.waitFor("/version", "v2\n"));
}

// Just answers from 500 up count as unhealthy. A 404 still proves that nginx is serving, and a
// redirect is followed and judged by its last answer.
TEST_F(ConfigManagerTest, HealthAnswersBelow500CountAsHealthy) {
  ASSERT_TRUE(nginx_.start());
  // 404, and a redirect whose final answer is 200.
  for (std::string path : {"/no-such-page", "/old-health"}) {
    cfg_.NginxHealthURL = nginx_.url(path);
    ConfigManager mgr(cfg_);
    CommandResult r = mgr.SafeReload({});
    EXPECT_TRUE(r.OK) << path << ": " << r.Error;
    EXPECT_FALSE(r.RolledBack) << path;
  }
}

// nginx is not started here, so a health request would fail. The result is OK because an empty URL
// means no request is made.
TEST_F(ConfigManagerTest, EmptyHealthURLSkipsTheWait) {
  cfg_.NginxHealthURL = "";
  cfg_.ReloadCommand = logged("reload");
  ConfigManager mgr(cfg_);
  CommandResult r = mgr.SafeReload({});
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(calls(), "reload\n");
}

// The first reload fails and the one belonging to the restore succeeds, thanks to a marker file
// left by the first run. The result still describes the first failure, with its output and exit
// status 2, and adds RolledBack.
TEST_F(ConfigManagerTest, SafeReloadFailedReloadIsRestored) {
  ASSERT_TRUE(nginx_.start());
  // Refuses the first reload, then does the real one.
  auto real = nginx_.reloadCommand();
  std::string realLine;
  // Each argument is put in single quotes so that the shell passes it on unchanged. This holds as
  // long as no argument contains a single quote itself.
  for (const auto& a : real) realLine += "'" + a + "' ";
  cfg_.ReloadCommand = {script(dir_.path() / "flaky-reload",
                              "if [ ! -e " + dir_.str("refused-once") + " ]; then touch " + dir_.str("refused-once") +
                                  "; echo 'reload refused'; exit 2; fi\nexec " + realLine)};
  writeFile(gen() / "version.conf", versionConf("v3"));
  ConfigManager mgr(cfg_);
  CommandResult r = mgr.SafeReload({});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Command, cfg_.ReloadCommand);
  EXPECT_EQ(r.Output, "reload refused");
  EXPECT_EQ(r.Error, "exit status 2: reload refused");
  EXPECT_TRUE(r.RolledBack);
  EXPECT_FALSE(r.Snapshot.empty());
  EXPECT_TRUE(nginx_.waitFor("/version", "v3\n"));
}

// Each row scripts where the sequence of test, reload and health check breaks. The error is that
// of the first failure even when the restore fails as well; the second failure shows only in
// RolledBack being false.
TEST_F(ConfigManagerTest, SafeReloadResultRowsWithScriptedCommands) {
  struct Case {
    std::string name;
    std::string test;    // body of the test script
    std::string reload;  // body of the reload script
    std::string health;  // path on the nginx instance, "" for none
    bool ok;
    std::string commandOf;  // "test" or "reload"
    std::string output;
    std::string error;
    bool rolledBack;
  };
  ASSERT_TRUE(nginx_.start());
  const std::string once = dir_.str("once");
  const Case cases[] = {
      {"succeeded", "echo tested", "echo reloaded", "/healthz", true, "reload", "reloaded", "", false},
      {"test failed", "echo 'emerg: bad'; exit 1", "exit 0", "/healthz", false, "test", "emerg: bad",
       "exit status 1: emerg: bad", false},
      {"reload failed, restore reload fails too", "exit 0", "exit 4", "/healthz", false, "reload", "",
       "exit status 4", false},
      // The first test passes, the restore's test fails.
      {"health failed, restore test fails", "if [ -e " + once + " ]; then echo again; exit 1; fi; touch " + once,
       "exit 0", "/unhealthy", false, "reload", "", "health endpoint returned 503 Service Temporarily Unavailable",
       false},
  };
  for (const auto& c : cases) {
    // Without this a marker left by an earlier run would make the first test of the last row fail,
    // and the row would no longer reach the health check.
    std::filesystem::remove(once);
    Config k = cfg_;
    k.TestCommand = {script(dir_.path() / "t.sh", c.test)};
    k.ReloadCommand = {script(dir_.path() / "r.sh", c.reload)};
    k.NginxHealthURL = c.health.empty() ? "" : nginx_.url(c.health);
    ConfigManager mgr(k);
    CommandResult r = mgr.SafeReload({});
    EXPECT_EQ(r.OK, c.ok) << c.name;
    EXPECT_EQ(r.Command, c.commandOf == "test" ? k.TestCommand : k.ReloadCommand) << c.name;
    EXPECT_EQ(r.Output, c.output) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    EXPECT_EQ(r.RolledBack, c.rolledBack) << c.name;
    // A snapshot exists in each row, including the one whose test failed, because it is made
    // before the first command.
    EXPECT_TRUE(fs::is_directory(r.Snapshot)) << c.name;
  }
}

// A regular file stands where a parent directory is needed, so the snapshot cannot be made.
// Without one there is nothing to go back to, so neither the test nor the reload is run.
TEST_F(ConfigManagerTest, SafeReloadWithoutSnapshotRunsNothing) {
  writeFile(dir_.path() / "plain-file", "x");
  cfg_.SnapshotsDir = dir_.str("plain-file/snapshots");
  cfg_.TestCommand = logged("test");
  cfg_.ReloadCommand = logged("reload");
  ConfigManager mgr(cfg_);
  CommandResult r = mgr.SafeReload({});
  // The members by position are OK, Command, Output, Error, Snapshot, RolledBack and
  // SavedSnapshot. Comparing the whole struct also checks the members that must stay empty.
  EXPECT_EQ(r, (CommandResult{false, {}, "", "mkdir " + dir_.str("plain-file") + ": not a directory", "", false, ""}));
  EXPECT_EQ(calls(), "");
}

TEST_F(ConfigManagerTest, CancellationReachesTheCommands) {
  cfg_.TestCommand = logged("test");
  // exec replaces the shell with sleep, so the kill hits the process that is waiting. A child of
  // the shell could outlive it and keep its output open.
  cfg_.ReloadCommand = {script(dir_.path() / "slow-reload", "echo slow; exec sleep 30")};
  ConfigManager mgr(cfg_);
  std::stop_source src;
  std::thread stopper([&] {
    std::this_thread::sleep_for(500ms);
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  CommandResult r = mgr.SafeReload(OpContext(src.get_token()));
  stopper.join();
  // Far below the 30 seconds of the sleep, so passing shows that the command was cut short and not
  // waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_FALSE(r.OK);
  // Output written before the kill is kept and appended, as with an ordinary failure.
  EXPECT_EQ(r.Error, "signal: killed: slow");
  // The restore's own commands cannot run in an ended context.
  EXPECT_FALSE(r.RolledBack);

  // A deadline instead of a cancellation reads as a time-out.
  CommandResult t = mgr.SafeReload(OpContext::withTimeout({}, 500ms));
  EXPECT_EQ(t.Error, "command timed out: " + formatArgs(cfg_.ReloadCommand));
}

// One lock covers a whole SafeReload, from its test to the end of its reload, while Test takes no
// lock. The half-second sleep in the reload script leaves a window in which the separate test has
// to run.
TEST_F(ConfigManagerTest, SafeReloadsAreSerialisedTestsAreNot) {
  const std::string log = dir_.str("order.log");
  cfg_.NginxHealthURL = "";
  cfg_.TestCommand = {script(dir_.path() / "t.sh", "echo test >> " + log)};
  cfg_.ReloadCommand = {script(dir_.path() / "r.sh", "echo start >> " + log + "; sleep 0.5; echo end >> " + log)};
  ConfigManager mgr(cfg_);
  std::thread a([&] { mgr.SafeReload({}); });
  std::thread b([&] { mgr.SafeReload({}); });
  // While one reload holds the lock, a test still runs.
  for (int i = 0; i < 200 && readFile(log).find("start") == std::string::npos; i++) std::this_thread::sleep_for(10ms);
  ASSERT_NE(readFile(log).find("start"), std::string::npos);
  CommandResult t = mgr.Test({});
  EXPECT_TRUE(t.OK);
  a.join();
  b.join();
  std::string order = readFile(log);
  // Two complete reload sections, never interleaved; the concurrent test ran
  // inside the first.
  EXPECT_EQ(order, "test\nstart\ntest\nend\ntest\nstart\nend\n");
}

// ---- Rollback ------------------------------------------------------------------

TEST_F(ConfigManagerTest, RollbackToNewestAndToNamed) {
  // An empty name picks the newest snapshot and a name picks that one. After the first rollback
  // the newest is the copy it saved, so the older snapshot can be reached by name alone.
  ASSERT_TRUE(nginx_.start());
  fs::path older = makeSnapshot(snaps(), "generated-20260101T000000Z", "va");
  fs::path newer = makeSnapshot(snaps(), "generated-20260102T000000Z", "vb");
  writeFile(gen() / "extra.conf", "# not in any snapshot\n");
  ConfigManager mgr(cfg_);

  CommandResult r = mgr.Rollback({}, "");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Command, nginx_.reloadCommand());
  EXPECT_EQ(r.Snapshot, newer.string());
  EXPECT_TRUE(r.RolledBack);
  EXPECT_EQ(r.Error, "");
  // The directory is replaced, not merged; the metadata file does not come along.
  EXPECT_EQ(treeOf(gen()), (std::map<std::string, std::string>{{"version.conf", versionConf("vb")}}));
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_TRUE(nginx_.waitFor("/version", "vb\n"));

  CommandResult named = mgr.Rollback({}, "generated-20260101T000000Z");
  ASSERT_TRUE(named.OK) << named.Error;
  EXPECT_EQ(named.Snapshot, older.string());
  EXPECT_TRUE(nginx_.waitFor("/version", "va\n"));
  // Snapshots themselves are never changed by a rollback.
  EXPECT_TRUE(fs::exists(older / ".snapshot.json"));
  EXPECT_EQ(readFile(newer / "version.conf"), versionConf("vb"));
  // Each rollback saved what was live before it.
  EXPECT_EQ(withoutMeta(treeOf(r.SavedSnapshot)),
            (std::map<std::string, std::string>{{"version.conf", versionConf("v1")},
                                                {"extra.conf", "# not in any snapshot\n"}}));
  EXPECT_EQ(withoutMeta(treeOf(named.SavedSnapshot)),
            (std::map<std::string, std::string>{{"version.conf", versionConf("vb")}}));
}

// Each rollback first saves the live files as a new snapshot that sorts last. Rolling back to the
// newest twice therefore swaps between two states: first to the reloaded files, then back to the
// hand-edited ones.
TEST_F(ConfigManagerTest, ARollbackToTheNewestUndoesARollback) {
  ASSERT_TRUE(nginx_.start());
  ConfigManager mgr(cfg_);
  CommandResult reloaded = mgr.SafeReload({});
  ASSERT_TRUE(reloaded.OK) << reloaded.Error;
  const auto reloadedTree = treeOf(reloaded.Snapshot);
  // Changed by hand since the reload, and in no snapshot.
  writeFile(gen() / "version.conf", versionConf("by-hand"));
  writeFile(gen() / "sub" / "extra.conf", "# by hand\n");
  const auto handTree = treeOf(gen());

  // A rollback to the newest (what a misspelled snapshot parameter asks for)
  // restores the reload's snapshot...
  CommandResult first = mgr.Rollback({}, "");
  ASSERT_TRUE(first.OK) << first.Error;
  EXPECT_EQ(first.Snapshot, reloaded.Snapshot);
  // The live directory never receives the metadata file, so it is taken out of the snapshot's tree
  // before comparing.
  EXPECT_EQ(treeOf(gen()), withoutMeta(reloadedTree));
  EXPECT_TRUE(nginx_.waitFor("/version", "v1\n"));
  // ...after saving the hand change as a new snapshot, which sorts last, in
  // the same second as the reload's or not, and leaves that one as it was.
  ASSERT_FALSE(first.SavedSnapshot.empty());
  EXPECT_EQ(fs::path(first.SavedSnapshot).parent_path(), snaps());
  EXPECT_TRUE(std::regex_match(fs::path(first.SavedSnapshot).filename().string(),
                               std::regex("generated-[0-9]{8}T[0-9]{6}Z")));
  EXPECT_EQ(withoutMeta(treeOf(first.SavedSnapshot)), handTree);
  EXPECT_EQ(treeOf(reloaded.Snapshot), reloadedTree);
  auto [list, err] = mgr.ListSnapshots();
  ASSERT_TRUE(err.ok());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Path, reloaded.Snapshot);
  EXPECT_EQ(list[1].Path, first.SavedSnapshot);

  // The next rollback to the newest brings the hand change back, and saves
  // what the first one restored.
  CommandResult second = mgr.Rollback({}, "");
  ASSERT_TRUE(second.OK) << second.Error;
  EXPECT_EQ(second.Snapshot, first.SavedSnapshot);
  EXPECT_EQ(treeOf(gen()), handTree);
  EXPECT_TRUE(nginx_.waitFor("/version", "by-hand\n"));
  EXPECT_EQ(withoutMeta(treeOf(second.SavedSnapshot)), withoutMeta(reloadedTree));
  // The paths share one parent and a name of fixed width, so comparing them as text compares their
  // stamps.
  EXPECT_GT(second.SavedSnapshot, first.SavedSnapshot);
}

// Names must rise strictly even when two snapshots fall in the same second; otherwise the second
// copy would land in the first one's directory and "newest" would be unclear.
TEST_F(ConfigManagerTest, ANewSnapshotIsTheNewestAndNeverMergesIntoAnother) {
  ConfigManager mgr(cfg_);
  auto [a, errA] = mgr.createSnapshot();
  ASSERT_TRUE(errA.ok()) << errA.message();
  writeFile(gen() / "version.conf", versionConf("v2"));
  auto [b, errB] = mgr.createSnapshot();  // most often in the same second
  ASSERT_TRUE(errB.ok()) << errB.message();
  EXPECT_LT(fs::path(a).filename(), fs::path(b).filename());
  EXPECT_EQ(withoutMeta(treeOf(a)), (std::map<std::string, std::string>{{"version.conf", versionConf("v1")}}));
  EXPECT_EQ(withoutMeta(treeOf(b)), (std::map<std::string, std::string>{{"version.conf", versionConf("v2")}}));

  // A snapshot stamped ahead of this clock, and a file in the way of the next
  // name: the new snapshot still sorts after both, and neither is touched.
  fs::create_directories(snaps() / "generated-20991231T235959Z");
  writeFile(snaps() / "generated-21000101T000000Z", "in the way\n");
  auto [c, errC] = mgr.createSnapshot();
  ASSERT_TRUE(errC.ok()) << errC.message();
  // Traced: the newest name is 20991231T235959Z, one second later is 21000101T000000Z, that name
  // is taken by a file, so the next second is used. The real clock plays no part, as it is behind
  // them.
  EXPECT_EQ(c, (snaps() / "generated-21000101T000001Z").string());
  EXPECT_EQ(withoutMeta(treeOf(c)), (std::map<std::string, std::string>{{"version.conf", versionConf("v2")}}));
  EXPECT_EQ(readFile(snaps() / "generated-21000101T000000Z"), "in the way\n");
  EXPECT_TRUE(fs::is_empty(snaps() / "generated-20991231T235959Z"));
  auto [list, err] = mgr.ListSnapshots();
  ASSERT_TRUE(err.ok());
  // The snapshots a, b and c and the directory from 2099. The file in the way is not a directory
  // and is not counted.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list.back().Path, c);
}

// The live files are saved before the generated directory is touched, so a failed save ends the
// rollback with nothing changed. The target is named in Snapshot, while SavedSnapshot stays empty
// because the partial copy was deleted.
TEST_F(ConfigManagerTest, RollbackWhoseSaveFailsChangesNothing) {
  // The snapshots directory's path is longer than the generated directory's,
  // so a deep enough configuration cannot be copied there: the save fails
  // part-way.
  Config k = cfg_;
  k.SnapshotsDir = (dir_.path() / std::string(250, 's') / "snapshots").string();
  fs::path target = makeSnapshot(k.SnapshotsDir, "generated-20260101T000000Z", "va");
  const auto targetTree = treeOf(target);
  fs::path deep = gen();
  // Long levels reach the path limit with few directories. The loop stops short of 3900
  // characters, so the source itself can still be created and read.
  const std::string level(200, 'd');
  while ((deep / level / "f").string().size() < 3900) deep /= level;
  writeFile(deep / "f", "deep\n");
  // Length of the path the copy would need: the snapshots directory, 27 characters for a slash and
  // a 26-character snapshot name, and the file's path below the generated directory. It must pass
  // 4096 for the copy to fail, and it depends on the temporary directory, so it is checked here.
  ASSERT_GT(k.SnapshotsDir.size() + 27 + (deep / "f").string().size() - gen().string().size(), 4096u);
  k.TestCommand = logged("test");
  k.ReloadCommand = logged("reload");
  const auto before = treeOf(gen());
  ConfigManager mgr(k);
  CommandResult r = mgr.Rollback({}, "");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Snapshot, target.string());
  EXPECT_TRUE(r.Error.starts_with("saving the live configuration: ")) << r.Error;
  EXPECT_NE(r.Error.find("file name too long"), std::string::npos) << r.Error;
  EXPECT_EQ(r.SavedSnapshot, "");
  EXPECT_FALSE(r.RolledBack);
  EXPECT_EQ(treeOf(gen()), before);
  // The partial copy is gone: only the snapshot that was there is left.
  std::map<std::string, std::string> left;
  // Builds the expected tree of the parent by putting the snapshot's name in front of its entries.
  // Any leftover of the failed save would show up as an extra key.
  for (const auto& [rel, content] : targetTree) left["generated-20260101T000000Z/" + rel] = content;
  left["generated-20260101T000000Z"] = "<dir>";
  EXPECT_EQ(treeOf(k.SnapshotsDir), left);
  EXPECT_EQ(calls(), "");
}

// Names are refused by their form before a path is built from them, so the error repeats the name
// as given and Snapshot is empty. Even a trailing slash after an existing snapshot's name is
// refused.
TEST_F(ConfigManagerTest, RefusedNamesChangeNothing) {
  makeSnapshot(snaps(), "generated-20260101T000000Z", "va");
  // Something a path trick would reach.
  writeFile(dir_.path() / "etc" / "version.conf", versionConf("evil"));
  cfg_.TestCommand = logged("test");
  cfg_.ReloadCommand = logged("reload");
  ConfigManager mgr(cfg_);
  auto genBefore = treeOf(gen());
  auto snapsBefore = treeOf(snaps());
  for (std::string name : {"../etc", "..", ".", "/etc", "generated-20260101T000000Z/../../etc", "a/b",
                           "generated-20260101T000000Z/"}) {
    CommandResult r = mgr.Rollback({}, name);
    EXPECT_EQ(r, (CommandResult{false, {}, "", "snapshot not found: " + name, "", false, ""})) << name;
  }
  EXPECT_EQ(treeOf(gen()), genBefore);
  EXPECT_EQ(treeOf(snaps()), snapsBefore);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(calls(), "");
}

TEST_F(ConfigManagerTest, RollbackWithoutSnapshots) {
  ConfigManager mgr(cfg_);
  // Missing directory.
  EXPECT_EQ(mgr.Rollback({}, ""), (CommandResult{false, {}, "", "no snapshots available", "", false, ""}));
  // Present, but nothing that is a snapshot directory.
  fs::create_directories(snaps() / "other-dir");
  writeFile(snaps() / "generated-20260101T000000Z.tar", "x");
  fs::create_symlink(gen(), snaps() / "generated-20260102T000000Z");
  EXPECT_EQ(mgr.Rollback({}, ""), (CommandResult{false, {}, "", "no snapshots available", "", false, ""}));
  EXPECT_EQ(json::encodeCompact(mgr.Rollback({}, "")), R"({"ok":false,"error":"no snapshots available"})");
}

// Both names are well formed, so unlike the refused ones they are joined to the directory, and the
// result carries the full path in Error and Snapshot. A link is treated as absent even though its
// target exists.
TEST_F(ConfigManagerTest, RollbackToMissingOrLinkedSnapshotIsRefused) {
  fs::path outside = dir_.path() / "outside";
  writeFile(outside / "version.conf", versionConf("evil"));
  fs::create_directories(snaps());
  fs::create_symlink(outside, snaps() / "generated-20260105T000000Z");
  cfg_.TestCommand = logged("test");
  ConfigManager mgr(cfg_);
  auto before = treeOf(gen());
  for (std::string name : {"generated-20991231T235959Z", "generated-20260105T000000Z"}) {
    std::string path = (snaps() / name).string();
    CommandResult r = mgr.Rollback({}, name);
    EXPECT_EQ(r, (CommandResult{false, {}, "", "snapshot not found: " + path, path, false, ""})) << name;
  }
  EXPECT_EQ(treeOf(gen()), before);
  // Nothing was saved for a rollback that cannot happen.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(snaps())) names.push_back(e.path().filename().string());
  // The link made above is the sole entry, so the check for the target came before the saving of
  // the live files.
  EXPECT_EQ(names, std::vector<std::string>{"generated-20260105T000000Z"});
  EXPECT_EQ(calls(), "");
}

// A rollback whose test fails is not undone by itself. The broken files stay on disk, nginx keeps
// running on the configuration in its memory, and SavedSnapshot is the way back.
TEST_F(ConfigManagerTest, RollbackWhoseConfigurationFailsTheTestKeepsIt) {
  ASSERT_TRUE(nginx_.start());
  fs::path snap = snaps() / "generated-20260101T000000Z";
  writeFile(snap / "version.conf", "location = /version { return 200 \"vx\\n\"\n");  // no closing brace
  ConfigManager mgr(cfg_);
  CommandResult r = mgr.Rollback({}, "generated-20260101T000000Z");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Command, nginx_.testCommand());
  EXPECT_EQ(r.Snapshot, snap.string());
  EXPECT_EQ(r.Error, "exit status 1: " + r.Output);
  EXPECT_FALSE(r.RolledBack);
  // The restored (broken) files stay; nginx keeps what it had loaded.
  EXPECT_EQ(readFile(gen() / "version.conf"), readFile(snap / "version.conf"));
  EXPECT_EQ(nginx_.get("/version"), "v1\n");
  // What was live is saved, and a rollback to the newest brings it back.
  ASSERT_FALSE(r.SavedSnapshot.empty());
  EXPECT_EQ(readFile(fs::path(r.SavedSnapshot) / "version.conf"), versionConf("v1"));
  // The saved copy is now the newest, newer than the broken snapshot, so an empty name selects it.
  CommandResult back = mgr.Rollback({}, "");
  ASSERT_TRUE(back.OK) << back.Error;
  EXPECT_EQ(back.Snapshot, r.SavedSnapshot);
  EXPECT_EQ(readFile(gen() / "version.conf"), versionConf("v1"));
}

// The fake reload refuses after the real configuration test has passed. As with a failed test, the
// restored files stay in place, RolledBack is false and the former files can be found in
// SavedSnapshot.
TEST_F(ConfigManagerTest, RollbackWhoseReloadFails) {
  makeSnapshot(snaps(), "generated-20260101T000000Z", "va");
  cfg_.ReloadCommand = {script(dir_.path() / "r.sh", "echo 'no master'; exit 1")};
  ConfigManager mgr(cfg_);
  CommandResult r = mgr.Rollback({}, "");
  ASSERT_FALSE(r.SavedSnapshot.empty());
  EXPECT_EQ(r, (CommandResult{false, cfg_.ReloadCommand, "no master", "exit status 1: no master",
                              (snaps() / "generated-20260101T000000Z").string(), false, r.SavedSnapshot}));
  EXPECT_EQ(readFile(gen() / "version.conf"), versionConf("va"));
  EXPECT_EQ(readFile(fs::path(r.SavedSnapshot) / "version.conf"), versionConf("v1"));
}

// ---- Listing -------------------------------------------------------------------

TEST_F(ConfigManagerTest, ListSnapshotsKeepsSnapshotDirectoriesInNameOrder) {
  ConfigManager mgr(cfg_);
  // A snapshots directory that does not exist yet is an empty list, not an error.
  auto [none, err0] = mgr.ListSnapshots();
  EXPECT_TRUE(err0.ok());
  EXPECT_TRUE(none.empty());

  fs::create_directories(snaps() / "generated-20260103T000000Z");
  fs::create_directories(snaps() / "generated-20251231T235959Z");
  // The bare prefix counts as a snapshot: the listing checks the prefix and that the entry is a
  // real directory, not the form of the stamp.
  fs::create_directories(snaps() / "generated-");
  fs::create_directories(snaps() / "manual-backup");
  writeFile(snaps() / "generated-20260104T000000Z", "a file");
  fs::create_symlink(dir_.path(), snaps() / "generated-20260105T000000Z");
  auto [list, err] = mgr.ListSnapshots();
  ASSERT_TRUE(err.ok());
  std::vector<std::string> names;
  for (const auto& s : list) {
    names.push_back(s.Name);
    EXPECT_EQ(s.Path, (snaps() / s.Name).string());
    // These directories hold no metadata file, so the creation time has to come from somewhere
    // else and must still be set.
    EXPECT_FALSE(s.CreatedAt.isZero());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"generated-", "generated-20251231T235959Z", "generated-20260103T000000Z"}));

  // The second argument is in nanoseconds: 500 ns prints as .0000005, with trailing zeros dropped.
  SnapshotInfo one{"generated-20260103T000000Z", "/s/generated-20260103T000000Z", Time::fromUnix(1767398400, 500)};
  EXPECT_EQ(json::encodeCompact(one),
            R"({"name":"generated-20260103T000000Z","path":"/s/generated-20260103T000000Z",)"
            R"("created_at":"2026-01-03T00:00:00.0000005Z"})");
}

// A file in place of the directory is a real error, unlike a missing directory. Rollback passes
// the message on unchanged instead of claiming that there are no snapshots.
TEST_F(ConfigManagerTest, ListingErrorReachesRollback) {
  writeFile(snaps(), "not a directory");
  ConfigManager mgr(cfg_);
  auto [list, err] = mgr.ListSnapshots();
  EXPECT_EQ(err.message(), "open " + snaps().string() + ": not a directory");
  CommandResult r = mgr.Rollback({}, "");
  EXPECT_EQ(r, (CommandResult{false, {}, "", err.message(), "", false, ""}));
}

// ---- Snapshots and copying ----------------------------------------------------------

TEST_F(ConfigManagerTest, SnapshotCopiesFilesAndDirectoriesOnly) {
  fs::path outside = dir_.path() / "outside";
  writeFile(outside / "secret.conf", "secret\n");
  writeFile(gen() / "sub" / "deeper" / "z.conf", "z\n");
  writeFile(gen() / "sub" / "a.conf", "a\n");
  ::chmod((gen() / "sub").c_str(), 0750);
  ::chmod((gen() / "sub" / "a.conf").c_str(), 0640);
  fs::create_symlink(outside / "secret.conf", gen() / "link.conf");
  fs::create_directory_symlink(outside, gen() / "linkdir");
  // Opening a FIFO to read waits for a writer, so a copy that did not check the type first would
  // hang here.
  ASSERT_EQ(::mkfifo((gen() / "pipe").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = (gen() / "sock").string();
  // A socket address holds a short path only, so a long temporary directory stops the test here
  // instead of overflowing the strcpy below.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  ConfigManager mgr(cfg_);
  // Whole seconds again, because the metadata time has no fraction.
  Time before = Time::fromUnix(now().unixSec);
  auto [path, err] = mgr.createSnapshot();
  ::close(sock);
  ASSERT_TRUE(err.ok()) << err.message();
  Time after = now();
  fs::path snap(path);
  auto tree = treeOf(snap);
  tree.erase(".snapshot.json");
  EXPECT_EQ(tree, (std::map<std::string, std::string>{{"version.conf", versionConf("v1")},
                                                      {"sub", "<dir>"},
                                                      {"sub/a.conf", "a\n"},
                                                      {"sub/deeper", "<dir>"},
                                                      {"sub/deeper/z.conf", "z\n"}}));
  // Modes that differ from the usual 0755 and 0644, so that a copy using defaults would be
  // noticed.
  EXPECT_EQ(modeOf(snap / "sub"), 0750u);
  EXPECT_EQ(modeOf(snap / "sub" / "a.conf"), 0640u);

  // Name and metadata carry the creation time in UTC.
  std::smatch m;
  std::string name = snap.filename().string();
  ASSERT_TRUE(std::regex_match(name, m, std::regex("generated-([0-9]{8}T[0-9]{6}Z)")));
  std::string meta = readFile(snap / ".snapshot.json");
  std::smatch mm;
  ASSERT_TRUE(std::regex_match(meta, mm,
                               std::regex("\\{\n  \"created_at\": \"([0-9T:Z-]{20})\",\n  \"source\": \"(.*)\"\n\\}")))
      << meta;
  EXPECT_EQ(mm[2].str(), cfg_.GeneratedDir);
  auto created = parseRFC3339(mm[1].str());
  ASSERT_TRUE(created);
  EXPECT_GE(*created, before);
  EXPECT_LE(*created, after);
  // The second may change between naming the directory and writing the metadata, so the metadata
  // time may be later than the name's but not earlier. Compact stamps have a fixed width and
  // compare correctly as text.
  EXPECT_GE(formatCompactStamp(*created), m[1].str());
  // The process mask can only be read by setting it, so the lambda sets 0 and puts the old value
  // back at once.
  EXPECT_EQ(modeOf(snap / ".snapshot.json"), 0644u & ~[] {
    mode_t u = ::umask(0);
    ::umask(u);
    return u;
  }());
  EXPECT_EQ(readFile(outside / "secret.conf"), "secret\n");
}

// An absent generated directory is treated as an empty one. The snapshot then holds its metadata
// file and nothing else.
TEST_F(ConfigManagerTest, SnapshotOfMissingGeneratedDirIsEmpty) {
  fs::remove_all(gen());
  ConfigManager mgr(cfg_);
  auto [path, err] = mgr.createSnapshot();
  ASSERT_TRUE(err.ok()) << err.message();
  auto tree = treeOf(path);
  EXPECT_EQ(tree.size(), 1u);
  EXPECT_TRUE(tree.count(".snapshot.json"));
}

// The destination lies inside the source here, so a plain recursive copy would go on copying its
// own output.
TEST_F(ConfigManagerTest, SnapshotsDirectoryInsideTheGeneratedDirectory) {
  cfg_.SnapshotsDir = (gen() / "snapshots").string();
  ConfigManager mgr(cfg_);
  auto [path, err] = mgr.createSnapshot();
  ASSERT_TRUE(err.ok()) << err.message();
  // The copy does not descend into itself.
  auto tree = treeOf(path);
  EXPECT_EQ(tree.count("version.conf"), 1u);
  EXPECT_EQ(tree.count("snapshots"), 1u);  // the (then empty) directory holding it
  for (const auto& [rel, content] : tree) EXPECT_EQ(rel.find("snapshots/"), std::string::npos) << rel;
}

// The destination already has links under the names to be written. They must be replaced by a real
// file and a real directory; writing through them would change the files in outside.
TEST(CopyDir, NeverWritesThroughLinksInTheDestination) {
  qv::testing::TempDir dir;
  fs::path src = dir.path() / "src", dst = dir.path() / "dst", outside = dir.path() / "outside";
  writeFile(src / "a.conf", "new a\n");
  writeFile(src / "sub" / "b.conf", "new b\n");
  writeFile(outside / "a.conf", "outside a\n");
  writeFile(outside / "b.conf", "outside b\n");
  fs::create_directories(dst);
  fs::create_symlink(outside / "a.conf", dst / "a.conf");
  fs::create_directory_symlink(outside, dst / "sub");
  ASSERT_TRUE(copyDir(src.string(), dst.string()).ok());
  EXPECT_EQ(readFile(outside / "a.conf"), "outside a\n");
  EXPECT_EQ(readFile(outside / "b.conf"), "outside b\n");
  EXPECT_FALSE(fs::is_symlink(dst / "a.conf"));
  EXPECT_FALSE(fs::is_symlink(dst / "sub"));
  EXPECT_EQ(readFile(dst / "a.conf"), "new a\n");
  EXPECT_EQ(readFile(dst / "sub" / "b.conf"), "new b\n");
}

// An existing file keeps its mode 0600 although 0644 is asked for, and its longer content is cut
// so that no old tail remains. A new file gets the requested mode, and its missing parent
// directories are created.
TEST(CopyFile, ExistingFileKeepsItsModeNewFileGetsTheGivenOne) {
  qv::testing::TempDir dir;
  writeFile(dir.path() / "src", "0123456789");
  writeFile(dir.path() / "old", "a much longer previous content");
  ::chmod((dir.path() / "old").c_str(), 0600);
  ASSERT_TRUE(copyFile(dir.str("src"), dir.str("old"), 0644).ok());
  EXPECT_EQ(readFile(dir.path() / "old"), "0123456789");
  EXPECT_EQ(modeOf(dir.path() / "old"), 0600u);
  ASSERT_TRUE(copyFile(dir.str("src"), dir.str("new/nested/file"), 0640).ok());
  EXPECT_EQ(modeOf(dir.path() / "new" / "nested" / "file"), 0640u);
  EXPECT_EQ(modeOf(dir.path() / "new" / "nested"), 0755u & ~[] {
    mode_t u = ::umask(0);
    ::umask(u);
    return u;
  }());
  // The source is opened first, so a missing source leaves no empty destination behind.
  Error missing = copyFile(dir.str("absent"), dir.str("x"), 0644);
  EXPECT_EQ(missing.message(), "open " + dir.str("absent") + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

// Once the live files are saved, the restore sets the old directory aside and copies the snapshot
// in its place. When that copy fails, the old directory has to return complete and the temporary
// name must be free again.
TEST_F(ConfigManagerTest, FailedRestorePutsTheOldDirectoryBack) {
  // The restore target's path is longer than the snapshot's, so a deep enough
  // snapshot cannot be copied there: the copy fails part-way.
  const std::string longName(250, 'g');
  Config k = cfg_;
  k.GeneratedDir = (dir_.path() / longName / "generated").string();
  writeFile(fs::path(k.GeneratedDir) / "keep.conf", "keep\n");
  fs::path snap = snaps() / "generated-20260101T000000Z";
  fs::path deep = snap;
  const std::string level(200, 'd');
  // Deep enough that the copy's longest path runs past PATH_MAX, while the
  // snapshot's own paths stay under it.
  while (k.GeneratedDir.size() + (deep / "f").string().size() - snap.string().size() <= 4096) deep /= level;
  ASSERT_LT((deep / "f").string().size(), 4096u);
  writeFile(snap / "a.conf", "a\n");
  writeFile(deep / "f", "deep\n");
  k.TestCommand = logged("test");
  ConfigManager mgr(k);
  CommandResult r = mgr.Rollback({}, "generated-20260101T000000Z");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Snapshot, snap.string());
  EXPECT_NE(r.Error.find("file name too long"), std::string::npos) << r.Error;
  EXPECT_EQ(treeOf(k.GeneratedDir), (std::map<std::string, std::string>{{"keep.conf", "keep\n"}}));
  EXPECT_FALSE(fs::exists(k.GeneratedDir + ".rollback-tmp"));
  EXPECT_EQ(calls(), "");
}

TEST_F(ConfigManagerTest, RestoreReplacesAStaleBackupAndHandlesAMissingGeneratedDir) {
  ConfigManager mgr(cfg_);
  fs::path snap = makeSnapshot(snaps(), "generated-20260101T000000Z", "va");
  // As after a run that ended between setting the old directory aside and cleaning up. Such a
  // leftover must neither stop the next restore nor mix into its result.
  writeFile(backup() / "stale.conf", "left by a crash\n");
  ASSERT_TRUE(mgr.restoreSnapshot(snap.string()).ok());
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(treeOf(gen()), (std::map<std::string, std::string>{{"version.conf", versionConf("va")}}));

  // With no generated directory there is nothing to set aside, and the restore just creates it.
  fs::remove_all(gen());
  ASSERT_TRUE(mgr.restoreSnapshot(snap.string()).ok());
  EXPECT_EQ(readFile(gen() / "version.conf"), versionConf("va"));

  // Bad sources are turned down before the live directory is touched, which the last check
  // confirms: va is still there after three refusals.
  EXPECT_EQ(mgr.restoreSnapshot("").message(), "empty snapshot");
  writeFile(dir_.path() / "file-snapshot", "x");
  EXPECT_EQ(mgr.restoreSnapshot(dir_.str("file-snapshot")).message(), "snapshot not found: " + dir_.str("file-snapshot"));
  // The generated directory (or anything inside it) is no snapshot of itself.
  EXPECT_EQ(mgr.restoreSnapshot(gen().string()).message(), "snapshot not found: " + gen().string());
  EXPECT_EQ(readFile(gen() / "version.conf"), versionConf("va"));
}

// ---- WAF exclusions ---------------------------------------------------------------

WAFExclusion exclusion(std::string rule, std::string target, std::string path, std::string note = "") {
  // By position: ID, RuleID, Target, Path, Key and Note. The id 0 stands for "not assigned yet",
  // as the manager chooses the real one.
  return WAFExclusion{0, std::move(rule), std::move(target), std::move(path), "", std::move(note)};
}

WAFExclusion withID(WAFExclusion e, int64_t id) {
  e.ID = id;
  return e;
}

// The tree of the generated directory with the exclusion file (and its
// directory) holding `text`.
std::map<std::string, std::string> withExclusionFile(std::map<std::string, std::string> tree, const std::string& text) {
  // The tree comes in by value, so a test can reuse one base tree with several file contents.
  tree["modsecurity"] = "<dir>";
  tree["modsecurity/quorvantil-exclusions.conf"] = text;
  return tree;
}

// Follows a range of three ids until it is full: 99000, 99001, then 99000 again after its removal,
// then 99002, then a refusal. Each successful change makes one snapshot, one test and one reload.
TEST_F(ConfigManagerTest, ExclusionsTakeTheLowestFreeIDOfTheRange) {
  cfg_.NginxHealthURL = "";
  cfg_.TestCommand = logged("test");
  cfg_.ReloadCommand = logged("reload");
  cfg_.WAFExclusionFirstID = 99000;
  cfg_.WAFExclusionLastID = 99002;
  ConfigManager mgr(cfg_);
  const fs::path file = gen() / "modsecurity" / "quorvantil-exclusions.conf";
  EXPECT_EQ(mgr.ExclusionFilePath(), file.string());
  const auto before = treeOf(gen());

  // The caller's id is not used; the note is kept in its made-safe form.
  WAFExclusion a = exclusion("942100", "ARGS:q", "/search", "3 blocks\nsample r1");
  // Ignored on input, since ids come from the configured range. The Key below, in contrast, is
  // stored as given.
  a.ID = 5;
  a.Key = "00ff";
  ExclusionChange first = mgr.ApplyExclusion({}, a);
  ASSERT_TRUE(first.Outcome.OK) << first.Outcome.Error;
  EXPECT_EQ(first.Outcome, (CommandResult{true, cfg_.ReloadCommand, "", "", first.Outcome.Snapshot, false, ""}));
  EXPECT_EQ(fs::path(first.Outcome.Snapshot).parent_path(), snaps());
  // The line feed in the note became a question mark. A raw one would end the comment line in the
  // file and turn the rest of the note into a directive.
  EXPECT_EQ(first.Exclusion, (WAFExclusion{99000, "942100", "ARGS:q", "/search", "00ff", "3 blocks?sample r1"}));
  EXPECT_EQ(treeOf(gen()), withExclusionFile(before, renderExclusionFile({first.Exclusion})));
  // Compared without regard to the process mask, unlike the snapshot metadata above: nginx has to
  // be able to read this file and enter its directory.
  EXPECT_EQ(modeOf(file), 0644u);
  EXPECT_EQ(modeOf(file.parent_path()), 0755u);

  // Another target of the same rule and path is another exclusion.
  ExclusionChange second = mgr.ApplyExclusion({}, exclusion("942100", "ARGS:id", "/search"));
  ASSERT_TRUE(second.Outcome.OK) << second.Outcome.Error;
  EXPECT_EQ(second.Exclusion.ID, 99001);
  ASSERT_TRUE(mgr.RemoveExclusion({}, 99000).OK);
  // The id set free is the lowest again.
  ExclusionChange third = mgr.ApplyExclusion({}, exclusion("920350", "", "/"));
  ASSERT_TRUE(third.Outcome.OK) << third.Outcome.Error;
  EXPECT_EQ(third.Exclusion.ID, 99000);
  ExclusionChange fourth = mgr.ApplyExclusion({}, exclusion("941100", "REQUEST_COOKIES:session", "/app"));
  ASSERT_TRUE(fourth.Outcome.OK) << fourth.Outcome.Error;
  EXPECT_EQ(fourth.Exclusion.ID, 99002);
  // The file is kept in order of id, not of time: the third exclusion took the freed 99000 and
  // therefore comes first.
  const std::vector<WAFExclusion> full = {third.Exclusion, second.Exclusion, fourth.Exclusion};
  const auto fullTree = withExclusionFile(before, renderExclusionFile(full));
  EXPECT_EQ(treeOf(gen()), fullTree);
  // Four additions and one removal, each a test followed by a reload.
  const std::string fiveChanges = "test\nreload\ntest\nreload\ntest\nreload\ntest\nreload\ntest\nreload\n";
  EXPECT_EQ(calls(), fiveChanges);

  // The range is full: nothing is run, written or saved.
  const auto snapshotsBefore = treeOf(snaps());
  ExclusionChange refused = mgr.ApplyExclusion({}, exclusion("932100", "ARGS_NAMES", "/api"));
  EXPECT_EQ(refused.Outcome, (CommandResult{false, {}, "", "no free exclusion rule id in 99000-99002", "", false, ""}));
  // A refused request hands the caller's exclusion back without an id.
  EXPECT_EQ(refused.Exclusion, exclusion("932100", "ARGS_NAMES", "/api"));
  EXPECT_EQ(treeOf(gen()), fullTree);
  EXPECT_EQ(treeOf(snaps()), snapshotsBefore);
  EXPECT_EQ(calls(), fiveChanges);

  auto [list, err] = mgr.ListExclusions();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(list, full);
  auto [snapshots, listErr] = mgr.ListSnapshots();
  ASSERT_TRUE(listErr.ok());
  EXPECT_EQ(snapshots.size(), 5u);
}

// The range ends at INT64_MAX, where a search that steps past the last id before comparing would
// overflow. It must hand out both ids and then report a full range.
TEST_F(ConfigManagerTest, ExclusionRangeEndsAtTheLargestID) {
  cfg_.NginxHealthURL = "";
  cfg_.TestCommand = logged("test");
  cfg_.ReloadCommand = logged("reload");
  cfg_.WAFExclusionFirstID = INT64_MAX - 1;
  cfg_.WAFExclusionLastID = INT64_MAX;
  ConfigManager mgr(cfg_);
  // Ids past the range, as a narrower range would leave them, stay and count
  // for nothing.
  writeFile(mgr.ExclusionFilePath(), renderExclusionFile({withID(exclusion("1", "", "/"), 99000)}));
  EXPECT_EQ(mgr.ApplyExclusion({}, exclusion("2", "", "/")).Exclusion.ID, INT64_MAX - 1);
  EXPECT_EQ(mgr.ApplyExclusion({}, exclusion("3", "", "/")).Exclusion.ID, INT64_MAX);
  EXPECT_EQ(mgr.ApplyExclusion({}, exclusion("4", "", "/")).Outcome.Error,
            "no free exclusion rule id in 9223372036854775806-9223372036854775807");
  // Settings whose first id is above the last (refused by the settings check)
  // give no id at all.
  Config k = cfg_;
  k.WAFExclusionFirstID = 99001;
  k.WAFExclusionLastID = 99000;
  EXPECT_EQ(ConfigManager(k).ApplyExclusion({}, exclusion("5", "", "/")).Outcome.Error,
            "no free exclusion rule id in 99001-99000");
  // The entry outside the range and the two added ones. Both refusals left the file alone.
  EXPECT_EQ(mgr.ListExclusions().value.size(), 3u);
}

// The reader accepts at most 8 MiB, so a change that would make the file larger has to be refused
// before writing; otherwise the manager could no longer read its own file. Removal must go on
// working at the limit.
TEST_F(ConfigManagerTest, ExclusionFileNeverGrowsPastWhatCanBeReadBack) {
  cfg_.NginxHealthURL = "";
  cfg_.TestCommand = logged("test");
  cfg_.ReloadCommand = logged("reload");
  cfg_.WAFExclusionFirstID = 1;
  cfg_.WAFExclusionLastID = 1000000;
  ConfigManager mgr(cfg_);
  // Exclusions of the longest kind (but for their ids), as many as fit in 8 MiB.
  auto longest = [](int64_t id) {
    return WAFExclusion{id,
                        std::to_string(100000000 + id),
                        "X" + std::string(63, 'Y') + ":" + std::string(128, 'z'),
                        "/" + std::string(255, 'p'),
                        std::string(64, 'f'),
                        std::string(300, 'n')};
  };
  const size_t header = renderExclusionFile({}).size();
  // Rendering a single entry and taking off the header gives the entry's length, which grows as
  // the id gains digits. The sum of these is checked against the real file size below.
  auto sizeOf = [&](int64_t id) { return renderExclusionFile({longest(id)}).size() - header; };
  std::vector<WAFExclusion> list;
  size_t size = header;
  for (int64_t id = 1; size + sizeOf(id) <= (8u << 20); id++) {
    size += sizeOf(id);
    list.push_back(longest(id));
  }
  writeFile(mgr.ExclusionFilePath(), renderExclusionFile(list));
  ASSERT_EQ(readFile(mgr.ExclusionFilePath()).size(), size);
  ASSERT_EQ(mgr.ListExclusions().value.size(), list.size());
  const auto before = treeOf(gen());
  WAFExclusion next = longest(0);
  // One past the last rule id in the list, so the request cannot be refused as a duplicate and the
  // size is the one reason left.
  next.RuleID = std::to_string(100000000 + list.size() + 1);
  ExclusionChange r = mgr.ApplyExclusion({}, next);
  EXPECT_EQ(r.Outcome, (CommandResult{false, {}, "", "exclusion file would be larger than 8 MiB", "", false, ""}));
  EXPECT_EQ(treeOf(gen()), before);
  // Not even the snapshots directory exists, so the size is checked before the snapshot is made.
  EXPECT_FALSE(fs::exists(snaps()));
  EXPECT_EQ(calls(), "");
  // Removing one still works, and then the same exclusion fits.
  CommandResult removed = mgr.RemoveExclusion({}, 1);
  EXPECT_TRUE(removed.OK) << removed.Error;
  ExclusionChange fits = mgr.ApplyExclusion({}, next);
  EXPECT_TRUE(fits.Outcome.OK) << fits.Outcome.Error;
  // The freed id 1 is used again. The new entry is then exactly as long as the removed one, so the
  // file returns to its former size.
  EXPECT_EQ(fits.Exclusion.ID, 1);
  EXPECT_EQ(mgr.ListExclusions().value.size(), list.size());
}

// Input checks and the search for duplicates come before the snapshot, the write and the commands,
// so each refusal leaves files, snapshots and the call log as they were.
TEST_F(ConfigManagerTest, RefusedExclusionChangesTouchNothing) {
  cfg_.NginxHealthURL = "";
  cfg_.TestCommand = logged("test");
  cfg_.ReloadCommand = logged("reload");
  ConfigManager mgr(cfg_);
  ASSERT_TRUE(mgr.ApplyExclusion({}, exclusion("942100", "ARGS:q", "/search")).Outcome.OK);
  const auto genBefore = treeOf(gen());
  const auto snapsBefore = treeOf(snaps());
  const std::string callsBefore = calls();

  // Differs from the applied one in note and key only, and still counts as the same exclusion. The
  // error names the id already in use.
  WAFExclusion sameAgain = exclusion("942100", "ARGS:q", "/search", "another note");
  sameAgain.Key = "abc";
  struct Case {
    std::string name;
    WAFExclusion e;
    std::string error;
  };
  const Case cases[] = {
      {"path refused", exclusion("942100", "ARGS:q", "/search\"\nSecRuleEngine Off"),
       "exclusion path has characters a rule cannot hold"},
      {"target refused", exclusion("942100", "ARGS:q;942101", "/search"),
       "exclusion target has characters a rule cannot hold"},
      {"rule refused", exclusion("", "ARGS:q", "/search"), "exclusion rule id must be 1 to 9 decimal digits"},
      {"already applied", sameAgain, "exclusion already applied: id 99000"},
  };
  for (const auto& c : cases) {
    ExclusionChange r = mgr.ApplyExclusion({}, c.e);
    EXPECT_EQ(r.Outcome, (CommandResult{false, {}, "", c.error, "", false, ""})) << c.name;
    EXPECT_EQ(r.Exclusion.ID, 0) << c.name;
  }
  EXPECT_EQ(mgr.RemoveExclusion({}, 99001),
            (CommandResult{false, {}, "", "exclusion not found: 99001", "", false, ""}));
  EXPECT_EQ(mgr.RemoveExclusion({}, -1).Error, "exclusion not found: -1");
  EXPECT_EQ(treeOf(gen()), genBefore);
  EXPECT_EQ(treeOf(snaps()), snapsBefore);
  EXPECT_EQ(calls(), callsBefore);
}

// The manager rewrites the whole file on each change, so it must not do so with a file it cannot
// read back completely: text added by an operator would be lost. Listing, adding and removing all
// return the same error.
TEST_F(ConfigManagerTest, ExclusionFileTheAgentCannotReadIsLeftAlone) {
  cfg_.NginxHealthURL = "";
  cfg_.TestCommand = logged("test");
  cfg_.ReloadCommand = logged("reload");
  ConfigManager mgr(cfg_);
  const std::string path = mgr.ExclusionFilePath();
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  // A valid rendered file as the starting point, so that each case below differs from it in one
  // thing.
  const std::string ours = renderExclusionFile({withID(exclusion("942100", "ARGS:q", "/search"), 99000)});
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;
  };
  const Case cases[] = {
      {"a hand-written rule", [&] { writeFile(path, ours + "SecRuleEngine Off\n"); },
       path + ": line 10: a rule without its quorvantil-exclusion comment"},
      {"a rule changed by hand",
       [&] { writeFile(path, std::regex_replace(ours, std::regex("ARGS:q\"\n"), "ARGS:id\"\n")); },
       path + ": line 9: rule does not agree with its quorvantil-exclusion comment"},
      {"a link",
       [&] {
         fs::create_directories(gen() / "modsecurity");
         // The link's target is itself a valid exclusion file, so the refusal can be due only to
         // the link.
         writeFile(outside / "x.conf", ours);
         fs::create_symlink(outside / "x.conf", path);
       },
       "open " + path + ": too many levels of symbolic links"},
      {"a FIFO",
       [&] {
         fs::create_directories(gen() / "modsecurity");
         // Must be refused without waiting for a writer; an ordinary open for reading would block
         // on it.
         ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
       },
       "open " + path + ": not a regular file"},
      {"a directory", [&] { fs::create_directories(path); }, "open " + path + ": not a regular file"},
      {"a file in place of the directory", [&] { writeFile(gen() / "modsecurity", "x\n"); },
       "open " + path + ": not a directory"},
      {"8 MiB and a byte", [&] { writeFile(path, ours + "#" + std::string((8 << 20) - ours.size() - 1, 'x') + "\n"); },
       "read " + path + ": larger than 8 MiB"},
  };
  for (const auto& c : cases) {
    // Each case starts without the directory, since some of them put a file, a link or a FIFO
    // where another expects something else.
    fs::remove_all(gen() / "modsecurity");
    c.setup();
    const auto genBefore = treeOf(gen());
    auto [list, err] = mgr.ListExclusions();
    EXPECT_EQ(err.message(), c.error) << c.name;
    EXPECT_TRUE(list.empty()) << c.name;
    ExclusionChange apply = mgr.ApplyExclusion({}, exclusion("920350", "", "/"));
    EXPECT_EQ(apply.Outcome, (CommandResult{false, {}, "", c.error, "", false, ""})) << c.name;
    EXPECT_EQ(mgr.RemoveExclusion({}, 99000), (CommandResult{false, {}, "", c.error, "", false, ""})) << c.name;
    EXPECT_EQ(treeOf(gen()), genBefore) << c.name;
  }
  EXPECT_EQ(treeOf(outside), (std::map<std::string, std::string>{{"x.conf", ours}}));
  // With no successful read there is no change to prepare for, so no snapshot was made in any of
  // the cases.
  EXPECT_FALSE(fs::exists(snaps()));
  EXPECT_EQ(calls(), "");
  // 8 MiB exactly is read.
  fs::remove_all(gen() / "modsecurity");
  // The added comment takes a "#" and a line feed, so 8 MiB less the rendered text less 2 fills
  // the limit exactly. The case above subtracts 1 and is one byte too long.
  writeFile(path, ours + "#" + std::string((8 << 20) - ours.size() - 2, 'x') + "\n");
  ASSERT_EQ(fs::file_size(path), 8u << 20);
  auto [list, err] = mgr.ListExclusions();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(list.size(), 1u);
}

// The file is missing in the linked directory, so reading finds no exclusions and the change goes
// ahead as far as the snapshot. Creating the directory then fails on the link, before a file is
// written or a command is run, so there is nothing to undo.
TEST_F(ConfigManagerTest, ExclusionDirectoryLinkedElsewhereIsNotWrittenThrough) {
  cfg_.TestCommand = logged("test");
  cfg_.ReloadCommand = logged("reload");
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, gen() / "modsecurity");
  const auto before = treeOf(gen());
  ConfigManager mgr(cfg_);
  ExclusionChange r = mgr.ApplyExclusion({}, exclusion("942100", "ARGS:q", "/search"));
  EXPECT_FALSE(r.Outcome.OK);
  EXPECT_EQ(r.Outcome.Error, "mkdir " + (gen() / "modsecurity").string() + ": not a directory");
  EXPECT_FALSE(r.Outcome.RolledBack);
  EXPECT_TRUE(fs::is_directory(r.Outcome.Snapshot));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(treeOf(gen()), before);
  EXPECT_EQ(calls(), "");
}

TEST_F(ConfigManagerTest, ExclusionFailingTheTestIsUndoneOnDisk) {
  // The test refuses any file with a 941 rule in it, and everything once the
  // flag file exists.
  const std::string flag = dir_.str("refuse-all");
  cfg_.NginxHealthURL = "";
  // grep -s is silent about a missing file, so the test passes while there is no exclusion file.
  // The pattern matches the rule id as the rendered file spells it.
  cfg_.TestCommand = logged("test", "if [ -e " + flag + " ] || grep -qs 'rule=941' " +
                                        (gen() / "modsecurity" / "quorvantil-exclusions.conf").string() +
                                        "; then echo 'emerg: bad rule'; exit 1; fi");
  cfg_.ReloadCommand = logged("reload");
  ConfigManager mgr(cfg_);
  const auto empty = treeOf(gen());

  // A first exclusion leaves no file behind (nor its directory).
  ExclusionChange first = mgr.ApplyExclusion({}, exclusion("941100", "ARGS:q", "/search"));
  // RolledBack is true here although nginx was not reloaded: the file on disk was changed and has
  // been put back. The failed change still reports the id it would have had.
  EXPECT_EQ(first.Outcome, (CommandResult{false, cfg_.TestCommand, "emerg: bad rule", "exit status 1: emerg: bad rule",
                                          first.Outcome.Snapshot, true, ""}));
  EXPECT_TRUE(fs::is_directory(first.Outcome.Snapshot));
  EXPECT_EQ(first.Exclusion.ID, 99000);
  EXPECT_EQ(treeOf(gen()), empty);
  EXPECT_EQ(calls(), "test\n");

  ExclusionChange kept = mgr.ApplyExclusion({}, exclusion("942100", "ARGS:q", "/search", "kept"));
  ASSERT_TRUE(kept.Outcome.OK) << kept.Outcome.Error;
  const auto withKept = treeOf(gen());
  ASSERT_EQ(withKept, withExclusionFile(empty, renderExclusionFile({kept.Exclusion})));

  // Added to a file, and removed from one: the file is back exactly.
  ExclusionChange again = mgr.ApplyExclusion({}, exclusion("941100", "ARGS:q", "/search"));
  EXPECT_FALSE(again.Outcome.OK);
  EXPECT_TRUE(again.Outcome.RolledBack);
  // The kept exclusion holds 99000, which the first failed attempt had given back.
  EXPECT_EQ(again.Exclusion.ID, 99001);
  EXPECT_EQ(treeOf(gen()), withKept);
  // From now on each test fails, which makes a removal fail too. The old file has to return with
  // the same bytes and mode.
  writeFile(flag, "");
  CommandResult removed = mgr.RemoveExclusion({}, kept.Exclusion.ID);
  EXPECT_FALSE(removed.OK);
  EXPECT_EQ(removed.Command, cfg_.TestCommand);
  EXPECT_TRUE(removed.RolledBack);
  EXPECT_EQ(treeOf(gen()), withKept);
  EXPECT_EQ(modeOf(gen() / "modsecurity" / "quorvantil-exclusions.conf"), 0644u);
  EXPECT_EQ(mgr.ListExclusions().value, std::vector<WAFExclusion>{kept.Exclusion});
  // nginx was never asked to reload a refused file.
  EXPECT_EQ(calls(), "test\ntest\nreload\ntest\ntest\n");
}

// Here nginx may already run with the new file, so putting the old one back is not enough: the
// undo runs a test and a reload of its own. Unlike SafeReload, the undo returns to the state
// before the change.
TEST_F(ConfigManagerTest, ExclusionFailingTheReloadOrHealthIsUndoneAndReloaded) {
  ASSERT_TRUE(nginx_.start());
  const std::string once = dir_.str("refused-once");
  struct Case {
    std::string name;
    std::string reload;  // body of the reload script
    std::string health;  // path on the nginx instance
    std::string output;
    std::string error;
  };
  const Case cases[] = {
      {"reload refused", "if [ ! -e " + once + " ]; then touch " + once + "; echo 'reload refused'; exit 2; fi",
       "/healthz", "reload refused", "exit status 2: reload refused"},
      {"health answers 503", "exit 0", "/unhealthy", "",
       "health endpoint returned 503 Service Temporarily Unavailable"},
  };
  for (const auto& c : cases) {
    // The rows share one log and one marker file, so both are cleared to give each row a fresh
    // count and a first reload that can refuse.
    fs::remove(dir_.path() / "calls.log");
    fs::remove(once);
    Config k = cfg_;
    k.TestCommand = logged("test");
    k.ReloadCommand = logged("reload", c.reload);
    k.NginxHealthURL = nginx_.url(c.health);
    ConfigManager mgr(k);
    const auto before = treeOf(gen());
    ExclusionChange r = mgr.ApplyExclusion({}, exclusion("942100", "ARGS:q", "/search"));
    EXPECT_EQ(r.Outcome, (CommandResult{false, k.ReloadCommand, c.output, c.error, r.Outcome.Snapshot, true, ""}))
        << c.name;
    EXPECT_TRUE(fs::is_directory(r.Outcome.Snapshot)) << c.name;
    // The configuration before the change is back on disk and reloaded.
    EXPECT_EQ(treeOf(gen()), before) << c.name;
    // The first pair belongs to the change, the second to the undo.
    EXPECT_EQ(calls(), "test\nreload\ntest\nreload\n") << c.name;
    EXPECT_TRUE(mgr.ListExclusions().value.empty()) << c.name;
  }
}

// The snapshot of a change holds the files from before it. Going back to the one named by b leaves
// a alone in the list, and going back to the one named by a leaves no exclusion file at all.
TEST_F(ConfigManagerTest, RollbackToTheSnapshotOfAnExclusionChangeUndoesIt) {
  cfg_.NginxHealthURL = "";
  cfg_.TestCommand = logged("test");
  cfg_.ReloadCommand = logged("reload");
  ConfigManager mgr(cfg_);
  const auto empty = treeOf(gen());
  ExclusionChange a = mgr.ApplyExclusion({}, exclusion("942100", "ARGS:q", "/search"));
  ASSERT_TRUE(a.Outcome.OK) << a.Outcome.Error;
  ExclusionChange b = mgr.ApplyExclusion({}, exclusion("920350", "", "/"));
  ASSERT_TRUE(b.Outcome.OK) << b.Outcome.Error;
  ASSERT_EQ(mgr.ListExclusions().value, (std::vector<WAFExclusion>{a.Exclusion, b.Exclusion}));

  CommandResult back = mgr.Rollback({}, fs::path(b.Outcome.Snapshot).filename().string());
  ASSERT_TRUE(back.OK) << back.Error;
  EXPECT_EQ(mgr.ListExclusions().value, std::vector<WAFExclusion>{a.Exclusion});
  EXPECT_EQ(treeOf(gen()), withExclusionFile(empty, renderExclusionFile({a.Exclusion})));

  CommandResult first = mgr.Rollback({}, fs::path(a.Outcome.Snapshot).filename().string());
  ASSERT_TRUE(first.OK) << first.Error;
  EXPECT_EQ(treeOf(gen()), empty);
  // And the newest snapshot, saved by that rollback, holds the one before it.
  ASSERT_TRUE(mgr.Rollback({}, "").OK);
  EXPECT_EQ(mgr.ListExclusions().value, std::vector<WAFExclusion>{a.Exclusion});
}

// Four additions and a SafeReload compete for one lock. Without it two additions could read the
// same file, take the same id and overwrite each other; the sleep in the reload makes such an
// overlap likely.
TEST_F(ConfigManagerTest, ExclusionChangesAreSerialised) {
  cfg_.NginxHealthURL = "";
  cfg_.TestCommand = logged("test");
  cfg_.ReloadCommand = logged("reload", "sleep 0.2");
  ConfigManager mgr(cfg_);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes to its own element and the vector never
  // moves.
  std::vector<ExclusionChange> results(4);
  for (int i = 0; i < 4; i++) {
    threads.emplace_back(
        [&, i] { results[i] = mgr.ApplyExclusion({}, exclusion(std::to_string(942100 + i), "", "/")); });
  }
  threads.emplace_back([&] { mgr.SafeReload({}); });
  for (auto& t : threads) t.join();
  // Which thread gets which id is open, so they are compared as a set; a duplicate would make it
  // smaller than four.
  std::set<int64_t> ids;
  for (const auto& r : results) {
    EXPECT_TRUE(r.Outcome.OK) << r.Outcome.Error;
    ids.insert(r.Exclusion.ID);
  }
  EXPECT_EQ(ids, (std::set<int64_t>{99000, 99001, 99002, 99003}));
  EXPECT_EQ(mgr.ListExclusions().value.size(), 4u);
  // Five complete pairs in a row show that no test ran between another change's test and reload.
  EXPECT_EQ(calls(), "test\nreload\ntest\nreload\ntest\nreload\ntest\nreload\ntest\nreload\n");
}

// True when this machine has nginx's ModSecurity module, Debian's ModSecurity
// settings and the CRS.
bool haveModSecurity() {
  // All four paths are needed: the nginx module, the two settings files and the rules directory.
  // If one is missing the test is skipped, not failed.
  for (const char* p : {"/usr/lib/nginx/modules/ngx_http_modsecurity_module.so", "/etc/nginx/modsecurity.conf",
                        "/etc/modsecurity/crs/crs-setup.conf", "/usr/share/modsecurity-crs/rules"}) {
    if (!fs::exists(p)) return false;
  }
  return true;
}

// Debian's recommended ModSecurity settings with the engine blocking and its
// files under `dir`.
std::string blockingModSecurityConf(const fs::path& dir) {
  const std::string debian = readFile("/etc/nginx/modsecurity.conf");
  std::string out;
  // Rewrites by line prefix and copies the rest. The space at the end of each prefix matters:
  // "SecAuditLog " must not catch other directives that begin with the same letters.
  for (auto line : split(debian, '\n')) {
    if (line.starts_with("SecRuleEngine ")) {
      out += "SecRuleEngine On";
    } else if (line.starts_with("SecStatusEngine ")) {
      out += "SecStatusEngine Off";
    } else if (line.starts_with("SecAuditLog ")) {
      out += "SecAuditLog " + (dir / "audit.log").string();
    } else if (line.starts_with("SecTmpDir ") || line.starts_with("SecDataDir ")) {
      // Keeps the directive's own name up to the first space and replaces just the value, so one
      // branch serves both directives.
      out += std::string(line.substr(0, line.find(' '))) + " " + dir.string() + "/";
    } else {
      out += line;
    }
    out += "\n";
  }
  return out;
}

// Runs the rendered rules through a real nginx with ModSecurity and watches the answers: 403 means
// that the rule blocked, 200 that the exclusion took effect. Requests with another argument or
// another path check that an exclusion reaches no further than it says.
TEST(ExclusionsWithModSecurity, RenderedRulesPassTheTestAndStopTheRuleForTheirPathOnly) {
  if (!haveModSecurity()) GTEST_SKIP() << "nginx's ModSecurity module or the CRS is not installed";
  qv::testing::TempDir dir;
  const fs::path modsec = dir.path() / "modsec";
  const fs::path www = dir.path() / "www";
  writeFile(modsec / "modsecurity.conf", blockingModSecurityConf(modsec));
  if (fs::exists("/etc/nginx/unicode.mapping")) fs::copy_file("/etc/nginx/unicode.mapping", modsec / "unicode.mapping");
  writeFile(www / "search", "search\n");
  writeFile(www / "other", "other\n");
  // nginx's workers run as another user when the test runs as root.
  fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  // The second argument holds lines for the top of the nginx configuration and the third lines for
  // its server. main.conf is named here but written later, which works because nginx is not
  // started until then.
  qv::testing::NginxInstance nginx(dir.path() / "nginx",
                                   "load_module /usr/lib/nginx/modules/ngx_http_modsecurity_module.so;\n",
                                   "    modsecurity on;\n"
                                   "    modsecurity_rules_file " + (modsec / "main.conf").string() + ";\n"
                                   "    location / { root " + www.string() + "; }\n");
  Config cfg = DefaultConfig();
  cfg.GeneratedDir = nginx.generatedDir().string();
  cfg.SnapshotsDir = dir.str("snapshots");
  cfg.TestCommand = nginx.testCommand();
  cfg.ReloadCommand = nginx.reloadCommand();
  cfg.NginxHealthURL = nginx.url("/healthz");
  ConfigManager mgr(cfg);
  // The exclusions after the CRS setup and before its rules; the file starts
  // with no exclusion, as an operator sets it up.
  writeFile(modsec / "main.conf", "Include " + (modsec / "modsecurity.conf").string() +
                                      "\nInclude /etc/modsecurity/crs/crs-setup.conf\nInclude " +
                                      mgr.ExclusionFilePath() + "\nInclude /usr/share/modsecurity-crs/rules/*.conf\n");
  // The file must exist before the start, because main.conf includes it by its exact name.
  writeFile(mgr.ExclusionFilePath(), renderExclusionFile({}));
  ASSERT_TRUE(nginx.start());

  auto status = [&](const std::string& path) {
    auto [resp, err] = httpGet(nginx.url(path), {.timeout = 2000ms});
    // Status 0 stands for a request that got no answer, so it can never be mistaken for an
    // expected code.
    return err.ok() ? resp.statusCode : 0;
  };
  // A reload takes effect asynchronously, and the old worker answers beside
  // the new one until the master tells it to stop: the answer counts once ten
  // in a row agree.
  auto waitStatus = [&](const std::string& path, int code) {
    int last = 0;
    // At most 400 tries, with a pause of 25 ms after a wrong answer, so about 10 seconds. A single
    // wrong answer sets the run back to zero. The last code is returned so that a failure shows
    // what was really answered.
    for (int i = 0, same = 0; i < 400 && same < 10; i++) {
      last = status(path);
      same = last == code ? same + 1 : 0;
      if (last != code) std::this_thread::sleep_for(25ms);
    }
    return last;
  };
  // "1' or 1=1--": of the CRS detection rules only 942100 (SQL injection)
  // matches it at the default paranoia level, and its score alone blocks.
  const std::string sqli = "1%27%20or%201%3D1--";
  // Checks the starting point: without a block here the later 200 would prove nothing.
  ASSERT_EQ(status("/search?q=" + sqli), 403);

  ExclusionChange q = mgr.ApplyExclusion({}, exclusion("942100", "ARGS:q", "/search"));
  ASSERT_TRUE(q.Outcome.OK) << q.Outcome.Error << "\n" << q.Outcome.Output;
  EXPECT_EQ(waitStatus("/search?q=" + sqli, 200), 200);
  // The same text in another argument and, below, at another path is still blocked.
  EXPECT_EQ(status("/search?id=" + sqli), 403);
  EXPECT_EQ(status("/other?q=" + sqli), 403);

  // Without a target the rule is removed whole, for that path only.
  ExclusionChange whole = mgr.ApplyExclusion({}, exclusion("942100", "", "/other"));
  // The exclusion for /other names no target, so any argument passes there, while the narrower one
  // for /search stays as it was.
  ASSERT_TRUE(whole.Outcome.OK) << whole.Outcome.Error << "\n" << whole.Outcome.Output;
  EXPECT_EQ(waitStatus("/other?id=" + sqli, 200), 200);
  EXPECT_EQ(status("/search?id=" + sqli), 403);

  // More kinds of target, each through a real test and reload.
  for (const auto& e :
       {exclusion("932100", "ARGS_NAMES", "/api/v1"), exclusion("913100", "REQUEST_HEADERS:User-Agent", "/"),
        exclusion("943100", "REQUEST_COOKIES:session-id.v2", "/app/~me"), exclusion("920350", "", "/")}) {
    ExclusionChange r = mgr.ApplyExclusion({}, e);
    EXPECT_TRUE(r.Outcome.OK) << e.Target << ": " << r.Outcome.Error << "\n" << r.Outcome.Output;
  }
  // The two exclusions from above and the four from the loop.
  EXPECT_EQ(mgr.ListExclusions().value.size(), 6u);
  CommandResult test = mgr.Test({});
  EXPECT_TRUE(test.OK) << test.Output;

  // The test reads the file: a line ModSecurity cannot take fails it.
  const std::string text = readFile(mgr.ExclusionFilePath());
  // Changes the file behind the manager's back and puts it back afterwards, since RemoveExclusion
  // below would refuse a file it cannot read.
  writeFile(mgr.ExclusionFilePath(), text + "NotADirective\n");
  CommandResult broken = mgr.Test({});
  EXPECT_FALSE(broken.OK);
  EXPECT_NE(broken.Output.find(mgr.ExclusionFilePath()), std::string::npos) << broken.Output;
  writeFile(mgr.ExclusionFilePath(), text);

  // Only the first exclusion goes: /search blocks again, while /other keeps its own exclusion and
  // still answers 200.
  ASSERT_TRUE(mgr.RemoveExclusion({}, q.Exclusion.ID).OK);
  EXPECT_EQ(waitStatus("/search?q=" + sqli, 403), 403);
  EXPECT_EQ(status("/other?q=" + sqli), 200);
}

// ---- waitHTTP -------------------------------------------------------------------

TEST_F(ConfigManagerTest, WaitHTTPOutcomes) {
  ASSERT_TRUE(nginx_.start());
  struct Case {
    std::string url;
    std::string error;
  };
  // A server whose status lines carry no reason phrase.
  qv::testing::LoopbackHTTPServer other{[](const std::string& path, int fd, const std::atomic<bool>&) {
    std::string code = path == "/teapot" ? "418" : "502";
    qv::testing::LoopbackHTTPServer::sendAll(fd, "HTTP/1.1 " + code + "\r\nContent-Length: 0\r\n\r\n");
  }};
  // A port that was free a moment ago and on which nothing listens, so connecting to it is
  // refused.
  int closed = qv::testing::freePort();
  std::string refused = "http://127.0.0.1:" + std::to_string(closed) + "/healthz";
  const Case cases[] = {
      {nginx_.url("/healthz"), ""},
      {nginx_.url("/no-such-page"), ""},
      {nginx_.url("/old-health"), ""},
      {nginx_.url("/unhealthy"), "health endpoint returned 503 Service Temporarily Unavailable"},
      {other.url("/plain-502"), "health endpoint returned 502 Bad Gateway"},
      {other.url("/teapot"), ""},
      {refused, "Get \"" + refused + "\": dial tcp 127.0.0.1:" + std::to_string(closed) +
                    ": connect: connection refused"},
      {"http://[::1", "parse \"http://[::1\": bad IPv6 address"},
  };
  for (const auto& c : cases) {
    // Failing rows use up the 700 ms, since the check keeps trying until its time is over and then
    // reports the last error. That makes the limit a part of this test's running time.
    EXPECT_EQ(waitHTTP({}, c.url, 700ms).message(), c.error) << c.url;
  }
  // With no time at all there is no last error to report, so even a healthy address gives the
  // general time-out message.
  EXPECT_EQ(waitHTTP({}, nginx_.url("/healthz"), 0ms).message(), "health check timed out");
}

// The address answers 503 each time, so the wait would go on for its full 30 seconds. The context
// has to end it sooner, and its own error replaces the last health error.
TEST_F(ConfigManagerTest, WaitHTTPEndsWithItsContext) {
  ASSERT_TRUE(nginx_.start());
  std::stop_source src;
  std::thread stopper([&] {
    std::this_thread::sleep_for(400ms);
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  Error err = waitHTTP(OpContext(src.get_token()), nginx_.url("/unhealthy"), 30s);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(err.message(), "context canceled");

  // A deadline in the context is told apart from a cancellation by its message, though both stop
  // the wait.
  Error late = waitHTTP(OpContext::withTimeout({}, 400ms), nginx_.url("/unhealthy"), 30s);
  EXPECT_EQ(late.message(), "context deadline exceeded");
}

// ---- JSON -----------------------------------------------------------------------

TEST(CommandResultJSON, MembersInOrderEmptyOnesLeftOut) {
  CommandResult full{false, {"/usr/sbin/nginx", "-s", "reload"}, "<out> & more", "health endpoint returned 502 Bad Gateway",
                     "/s/generated-20260101T000000Z", true, "/s/generated-20260102T000000Z"};
  EXPECT_EQ(json::encodeCompact(full),
            R"({"ok":false,"command":["/usr/sbin/nginx","-s","reload"],"output":"\u003cout\u003e \u0026 more",)"
            R"("error":"health endpoint returned 502 Bad Gateway","snapshot":"/s/generated-20260101T000000Z",)"
            R"("rolled_back":true,"saved_snapshot":"/s/generated-20260102T000000Z"})");
  EXPECT_EQ(json::encodeCompact(CommandResult{true, {"nginx", "-t"}, "", "", "", false, ""}),
            R"({"ok":true,"command":["nginx","-t"]})");
  // encode, in contrast to encodeCompact, indents by two spaces and ends with a line feed.
  EXPECT_EQ(json::encode(CommandResult{}), "{\n  \"ok\": false\n}\n");
}

}  // namespace
}  // namespace qv
