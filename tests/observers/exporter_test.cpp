/*
 * Checks how an exporter program is supervised, from the argument file that feeds its command line
 * to the status record kept in the shared State. Several cases run small shell scripts as the
 * child and replace the real pause with a callback, so restarts follow at once and the record can
 * be read at a fixed point of the cycle. Others call manageExporter itself, on a worker thread
 * when it has to be stopped from outside. The last two cases need the nginx exporter installed
 * under /usr/bin.
 */
#include "observers/exporter.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "observers/observer_support.h"

namespace qv {
namespace {

using namespace qv::testing;
using std::chrono::seconds;

// Arguments are split at whitespace alone. Quotes have no grouping effect and stay in the text, so
// "quoted value" becomes two arguments. A # starts a comment only as the first non-blank character
// of a line, which is why a#b survives, and the \r of a Windows line ending is dropped from
// "last".
TEST(ReadArgsFile, SplitsLinesSkipsCommentsAndBlanks) {
  TempDir tmp;
  writeFile(tmp.path() / "a.args",
            "# comment line\n"
            "\n"
            "   \t \n"
            "-nginx.scrape-uri=http://127.0.0.1:8080/stub_status   -web.listen-address=:9113\n"
            "  #indented comment is still a comment\n"
            "-x=\"quoted value\" a#b\n"
            "\tlast\r\n");
  auto [args, err] = readArgsFile((tmp.path() / "a.args").string());
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(args, (std::vector<std::string>{"-nginx.scrape-uri=http://127.0.0.1:8080/stub_status",
                                            "-web.listen-address=:9113", "-x=\"quoted", "value\"", "a#b", "last"}));
}

// An empty path means that no file is configured and gives no error, while a named file that is
// missing does give one.
TEST(ReadArgsFile, EmptyPathMissingFileAndOverlongLine) {
  TempDir tmp;
  auto [none, noneErr] = readArgsFile("");
  EXPECT_TRUE(noneErr.ok());
  EXPECT_TRUE(none.empty());

  std::string missing = (tmp.path() / "missing.args").string();
  auto [m, mErr] = readArgsFile(missing);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(mErr.message(), "open " + missing + ": no such file or directory");

  // The second line holds over 71,000 characters, more than the reader accepts. Reading ends there
  // with an error but keeps the arguments of earlier lines, so -a and -b are returned while -c and
  // the later -d are not.
  writeFile(tmp.path() / "long.args", "-a -b\n-c " + std::string(70 * 1024, 'x') + "\n-d\n");
  auto [l, lErr] = readArgsFile((tmp.path() / "long.args").string());
  EXPECT_FALSE(lErr.ok());
  EXPECT_EQ(l, (std::vector<std::string>{"-a", "-b"}));
}

// The bound is tested before doubling, not after: 16 is below 30 and becomes 32, and 32 is no
// longer below 30 and stays. The longest pause is therefore 32 seconds, not 30.
TEST(NextExporterPause, DoublesWhileBelowThirtySeconds) {
  std::vector<long> got;
  seconds p = kExporterFirstPause;
  for (int i = 0; i < 9; i++) {
    got.push_back(p.count());
    p = nextExporterPause(p);
  }
  EXPECT_EQ(got, (std::vector<long>{1, 2, 4, 8, 16, 32, 32, 32, 32}));
}

TEST(ManageExporter, DisabledStoresOneRecordAndReturns) {
  TempDir tmp;
  Config cfg = observerConfig(tmp.path());
  cfg.ExporterEnabled = false;
  // The program exists, so the expected outcome can only come from the disabled flag.
  cfg.ExporterBinary = "/bin/true";
  auto state = makeState(cfg);
  // A default stop_token can never be asked to stop, so this call returns only if the disabled
  // case ends by itself.
  manageExporter(std::stop_token{}, *state, cfg);
  ExporterStatus s = exporterOf(*state);
  EXPECT_FALSE(s.Enabled);
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Restarts, 0u);
  EXPECT_EQ(s.LastError, "disabled");
  EXPECT_EQ(s.LastExit, "");
  EXPECT_FALSE(s.UpdatedAt.isZero());
}

TEST(ManageExporter, MissingProgramGivesUpWithTheStatusError) {
  TempDir tmp;
  Config cfg = observerConfig(tmp.path());
  cfg.ExporterBinary = (tmp.path() / "no-exporter").string();
  auto state = makeState(cfg);
  int pauses = 0;
  // The callback agrees to go on each time, so the supervisor has to give up of its own accord.
  // The count of 0 shows that a missing program is not retried, unlike one that exists but fails
  // to start.
  manageExporterWith(std::stop_token{}, *state, cfg, [&](const std::stop_token&, seconds) {
    pauses++;
    return true;
  });
  EXPECT_EQ(pauses, 0);
  ExporterStatus s = exporterOf(*state);
  EXPECT_TRUE(s.Enabled);
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.PID, 0);
  EXPECT_EQ(s.LastError, "stat " + cfg.ExporterBinary + ": no such file or directory");
  EXPECT_EQ(s.LastExit, "");
}

// Runs the supervisor with a pause function that records each pause and the
// record stored just before it, stopping after `maxPauses` pauses.
struct PauseLog {
  std::vector<long> pauses;
  std::vector<ExporterStatus> records;
};

// The callback runs on the supervisor's own thread between two attempts, so the record it copies
// is the one left by the attempt just finished. Entry i of both vectors belongs to the same pause.
// The entry is added before the limit is checked, so a limit of 1 yields one entry and one
// attempt.
PauseLog superviseWithFakePauses(State& state, const Config& cfg, size_t maxPauses) {
  PauseLog log;
  std::stop_source stop;
  manageExporterWith(stop.get_token(), state, cfg, [&](const std::stop_token& ctx, seconds d) {
    log.pauses.push_back(d.count());
    log.records.push_back(exporterOf(state));
    if (log.pauses.size() >= maxPauses) {
      // Stop is requested as well as false returned, so the token and the result of the pause
      // agree that supervision is over.
      stop.request_stop();
      return false;
    }
    return !ctx.stop_requested();
  });
  return log;
}

// Eight crashes in a row walk the whole pause sequence. The record at index i is taken after child
// i + 1 has ended, so Restarts reads 1 at the first pause and 8 at the last.
TEST(ManageExporter, CrashLoopPausesGrowToThirtyTwoSeconds) {
  TempDir tmp;
  Config cfg = observerConfig(tmp.path());
  cfg.ExporterBinary = (tmp.path() / "crash.sh").string();
  writeScript(cfg.ExporterBinary, "exit 1\n");
  auto state = makeState(cfg);
  PauseLog log = superviseWithFakePauses(*state, cfg, 8);
  EXPECT_EQ(log.pauses, (std::vector<long>{1, 2, 4, 8, 16, 32, 32, 32}));
  for (size_t i = 0; i < log.records.size(); i++) {
    const ExporterStatus& r = log.records[i];
    SCOPED_TRACE(i);
    EXPECT_TRUE(r.Enabled);
    EXPECT_FALSE(r.Running);
    EXPECT_EQ(r.PID, 0);
    EXPECT_EQ(r.Restarts, i + 1);
    EXPECT_EQ(r.LastExit, "exit status 1");
    EXPECT_EQ(r.LastError, "");
  }
  // Stopped during a pause: no further record.
  EXPECT_EQ(exporterOf(*state), log.records.back());
}

TEST(ManageExporter, CleanExitReadsExitedAndGetsMissingArgsFileNothing) {
  TempDir tmp;
  Config cfg = observerConfig(tmp.path());
  cfg.ExporterBinary = (tmp.path() / "clean.sh").string();
  cfg.ExporterArgsFile = (tmp.path() / "absent.args").string();
  fs::path seen = tmp.path() / "argc";
  // The script appends its argument count, so two runs leave two lines. Each is 0 because the
  // absent argument file adds nothing to the command line.
  writeScript(cfg.ExporterBinary, "echo $# >> '" + seen.string() + "'\nexit 0\n");
  auto state = makeState(cfg);
  PauseLog log = superviseWithFakePauses(*state, cfg, 2);
  ASSERT_EQ(log.records.size(), 2u);
  // Status 0 is worded "exited", without a number; other codes read "exit status N".
  EXPECT_EQ(log.records[0].LastExit, "exited");
  EXPECT_EQ(log.records[0].LastError, "");  // a missing argument file is no error
  EXPECT_EQ(log.records[1].Restarts, 2u);
  EXPECT_EQ(readFile(seen), "0\n0\n");
}

TEST(ManageExporter, ArgumentsReachTheChildUnchanged) {
  TempDir tmp;
  Config cfg = observerConfig(tmp.path());
  cfg.ExporterBinary = (tmp.path() / "args.sh").string();
  fs::path seen = tmp.path() / "argv";
  // The brackets show where each argument begins and ends. The expected output keeps the lone
  // quote and the literal $HOME, which proves that no shell expands the line on its way to the
  // child.
  writeScript(cfg.ExporterBinary, "for a in \"$@\"; do echo \"[$a]\"; done > '" + seen.string() + "'\nexit 2\n");
  writeFile(cfg.ExporterArgsFile, "# exporter flags\n-one 'two\n\n  -three=$HOME\n");
  auto state = makeState(cfg);
  PauseLog log = superviseWithFakePauses(*state, cfg, 1);
  EXPECT_EQ(readFile(seen), "[-one]\n['two]\n[-three=$HOME]\n");
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].LastExit, "exit status 2");
}

TEST(ManageExporter, UnreadableArgsFileIsReportedUntilAStartSucceeds) {
  TempDir tmp;
  Config cfg = observerConfig(tmp.path());
  fs::create_directories(cfg.ExporterArgsFile);  // a directory cannot be read as lines
  // A program that exists but cannot be executed: every start fails.
  cfg.ExporterBinary = (tmp.path() / "not-executable").string();
  writeFile(cfg.ExporterBinary, "#!/bin/sh\nexit 0\n");
  // Without any execute bit even root cannot run the file, so the start fails whoever runs the
  // test.
  fs::permissions(cfg.ExporterBinary, fs::perms::owner_read);
  auto state = makeState(cfg);
  PauseLog log = superviseWithFakePauses(*state, cfg, 3);
  // Failed starts lengthen the pause just as crashes do, although they leave Restarts at 0.
  EXPECT_EQ(log.pauses, (std::vector<long>{1, 2, 4}));
  for (const auto& r : log.records) {
    EXPECT_TRUE(r.Enabled);
    EXPECT_FALSE(r.Running);
    EXPECT_EQ(r.Restarts, 0u);  // only started children that ended count
    // By the time of the pause LastError holds the failed start, recognisable by the program's
    // path, and not the trouble with the argument file.
    EXPECT_NE(r.LastError.find("permission denied"), std::string::npos) << r.LastError;
    EXPECT_NE(r.LastError.find(cfg.ExporterBinary), std::string::npos) << r.LastError;
    EXPECT_EQ(r.LastExit, "");
  }

  // With a program that starts, the record of the argument file is replaced.
  cfg.ExporterBinary = (tmp.path() / "ok.sh").string();
  writeScript(cfg.ExporterBinary, "exit 1\n");
  auto state2 = makeState(cfg);
  PauseLog log2 = superviseWithFakePauses(*state2, cfg, 1);
  ASSERT_EQ(log2.records.size(), 1u);
  EXPECT_EQ(log2.records[0].LastError, "");
  EXPECT_EQ(log2.records[0].LastExit, "exit status 1");
}

TEST(ManageExporter, RealTimeRestartsAfterExits) {
  TempDir tmp;
  Config cfg = observerConfig(tmp.path());
  cfg.ExporterBinary = (tmp.path() / "crash.sh").string();
  writeScript(cfg.ExporterBinary, "exit 1\n");
  auto state = makeState(cfg);
  std::stop_source stop;
  std::thread worker([&] { manageExporter(stop.get_token(), *state, cfg); });
  // First exit, 1 s pause, second exit: two restarts within a few seconds.
  bool twice = eventually([&] { return exporterOf(*state).Restarts >= 2; }, seconds(15));
  // The worker is stopped and joined before the fatal assertion, because returning with a joinable
  // std::thread would terminate the whole test program.
  stop.request_stop();
  worker.join();
  ASSERT_TRUE(twice);
  ExporterStatus s = exporterOf(*state);
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.LastExit, "exit status 1");
}

// Follows one real child from start to stop: the record while it runs, its metrics over HTTP, then
// the record after the stop. The killed child counts as ended, so Restarts goes from 0 to 1
// although nothing is started again.
TEST(ManageExporter, RealExporterServesNginxAndIsKilledOnStop) {
  TempDir tmp;
  NginxInstance nginx(tmp.path() / "nginx");
  ASSERT_TRUE(nginx.start());
  Config cfg = observerConfig(tmp.path());
  cfg.ExporterBinary = "/usr/bin/prometheus-nginx-exporter";
  int webPort = freePort();
  writeFile(cfg.ExporterArgsFile, "# private nginx\n-nginx.scrape-uri=" + nginx.url("/nginx_status") +
                                      "\n-web.listen-address=127.0.0.1:" + std::to_string(webPort) + "\n");
  auto state = makeState(cfg);
  std::stop_source stop;
  std::thread worker([&] { manageExporter(stop.get_token(), *state, cfg); });

  ASSERT_TRUE(eventually([&] { return exporterOf(*state).Running; }));
  ExporterStatus running = exporterOf(*state);
  EXPECT_TRUE(running.Enabled);
  EXPECT_GT(running.PID, 0);
  EXPECT_EQ(running.Restarts, 0u);
  EXPECT_EQ(running.LastError, "");
  EXPECT_EQ(running.LastExit, "");
  std::string doc = json::encodeCompact(running);
  EXPECT_NE(doc.find("\"pid\":" + std::to_string(running.PID)), std::string::npos) << doc;

  // The exporter got its arguments: it scrapes our nginx and serves metrics.
  std::string metrics;
  ASSERT_TRUE(eventually([&] {
    auto [resp, err] = httpGet("http://127.0.0.1:" + std::to_string(webPort) + "/metrics",
                               {.timeout = std::chrono::milliseconds(1000)});
    // The body is kept outside the lambda so that a failure prints the last answer received.
    metrics = resp.body;
    return err.ok() && resp.statusCode == 200 && metrics.find("nginx_up 1") != std::string::npos;
  })) << metrics;
  EXPECT_NE(metrics.find("nginx_connections_accepted"), std::string::npos);

  stop.request_stop();
  worker.join();
  ExporterStatus stopped = exporterOf(*state);
  EXPECT_TRUE(stopped.Enabled);
  EXPECT_FALSE(stopped.Running);
  EXPECT_EQ(stopped.PID, 0);
  EXPECT_EQ(stopped.Restarts, 1u);
  EXPECT_EQ(stopped.LastExit, "stopped");
  EXPECT_EQ(stopped.LastError, "");
  // The child is gone (killed and reaped).
  EXPECT_NE(::kill(static_cast<pid_t>(running.PID), 0), 0);
  // With the child gone nothing listens on its port, so the request itself has to fail.
  auto [after, afterErr] = httpGet("http://127.0.0.1:" + std::to_string(webPort) + "/metrics",
                                   {.timeout = std::chrono::milliseconds(1000)});
  EXPECT_FALSE(afterErr.ok());
}

TEST(ManageExporter, RealExporterExitsWhenNginxIsUnreachable) {
  TempDir tmp;
  Config cfg = observerConfig(tmp.path());
  cfg.ExporterBinary = "/usr/bin/prometheus-nginx-exporter";
  // Nothing is expected to listen on the scrape port, so the real exporter gives up with status 1
  // and is restarted like the crashing script.
  writeFile(cfg.ExporterArgsFile, "-nginx.scrape-uri=http://127.0.0.1:" + std::to_string(freePort()) +
                                      "/nginx_status\n-web.listen-address=127.0.0.1:" +
                                      std::to_string(freePort()) + "\n");
  auto state = makeState(cfg);
  PauseLog log = superviseWithFakePauses(*state, cfg, 2);
  ASSERT_EQ(log.records.size(), 2u);
  EXPECT_EQ(log.records[0].LastExit, "exit status 1");
  EXPECT_EQ(log.records[1].Restarts, 2u);
}

}  // namespace
}  // namespace qv
