/*
 * Checks the scans that describe the running system: the digest of the generated configuration,
 * log file facts, os-release, the nginx processes and the host summary. Most cases build a small
 * tree in a TempDir, run one scan on it and compare the returned record. Cases about permissions
 * run the scan through asNobody so that mode bits apply even when the tests run as root. The last
 * case runs the observer loop on a worker thread and reads the same records back from the State.
 */
#include "observers/runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "observers/observer_support.h"

namespace qv {
namespace {

using namespace qv::testing;

// Builds the byte stream that the directory digest is expected to cover. Parts alternate between
// path and content, and only a path is followed by a zero byte, so {"a.conf", "x"} becomes a.conf,
// zero, x. An unreadable file is written as a path with an empty content part.
std::string bytesWithZero(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool path = true;
  for (auto p : parts) {
    out += p;
    if (path) out.push_back('\0');
    path = !path;
  }
  return out;
}

// Digest expected when no file was covered, as for a missing directory or one given as a link.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Bytes counts content only: two files of one byte give 2, while their paths enter the digest but
// not the sum. The files are created in reverse order, so the result cannot depend on creation
// order.
TEST(ScanGeneratedDir, HashesRelativePathZeroAndContentInByteOrder) {
  TempDir tmp;
  fs::path dir = tmp.path() / "gen";
  writeFile(dir / "b" / "c.conf", "y");
  writeFile(dir / "a.conf", "x");
  GeneratedConfigSummary s = scanGeneratedDir(dir.string());
  EXPECT_EQ(s.Files, 2u);
  EXPECT_EQ(s.Bytes, 2u);
  EXPECT_EQ(s.SHA256, sha256Hex(bytesWithZero({"a.conf", "x", "b/c.conf", "y"})));
  EXPECT_EQ(s.LastError, "");
  EXPECT_FALSE(s.UpdatedAt.isZero());

  // A trailing slash on the directory changes nothing.
  EXPECT_EQ(scanGeneratedDir(dir.string() + "/").SHA256, s.SHA256);
}

// Names are sorted within each directory, which differs from sorting whole paths. As "a" sorts
// before "a.conf", a/z.conf comes first; comparing whole paths would put a.conf first, because '.'
// sorts before '/'.
TEST(ScanGeneratedDir, DescendsIntoEachDirectoryWhenItsNameComesUp) {
  TempDir tmp;
  fs::path dir = tmp.path() / "gen";
  // Byte order: "B" < "a" < "a.conf" < "a0" ; "a" is a directory entered before "a.conf".
  writeFile(dir / "a.conf", "1");
  writeFile(dir / "a" / "z.conf", "2");
  writeFile(dir / "B.conf", "3");
  writeFile(dir / "a0", "4");
  GeneratedConfigSummary s = scanGeneratedDir(dir.string());
  EXPECT_EQ(s.Files, 4u);
  EXPECT_EQ(s.SHA256, sha256Hex(bytesWithZero({"B.conf", "3", "a/z.conf", "2", "a.conf", "1", "a0", "4"})));
}

TEST(ScanGeneratedDir, ChangesWithNamesAndContentNotWithTimesOrModes) {
  TempDir tmp;
  fs::path dir = tmp.path() / "gen";
  writeFile(dir / "a.conf", "x");
  writeFile(dir / "b" / "c.conf", "y");
  std::string base = scanGeneratedDir(dir.string()).SHA256;

  fs::last_write_time(dir / "a.conf", fs::file_time_type::clock::now() - std::chrono::hours(5));
  fs::permissions(dir / "a.conf", fs::perms::owner_read);
  GeneratedConfigSummary touched = scanGeneratedDir(dir.string());
  EXPECT_EQ(touched.SHA256, base);

  // A rename alone must change the digest, and renaming back must restore it, so it depends on
  // nothing but the present names and contents.
  fs::rename(dir / "a.conf", dir / "d.conf");
  EXPECT_NE(scanGeneratedDir(dir.string()).SHA256, base);
  fs::rename(dir / "d.conf", dir / "a.conf");
  EXPECT_EQ(scanGeneratedDir(dir.string()).SHA256, base);

  // The new content has the same length, so a digest built from names and sizes alone would miss
  // the change.
  writeFile(dir / "b" / "c.conf", "Y");
  EXPECT_NE(scanGeneratedDir(dir.string()).SHA256, base);
}

TEST(ScanGeneratedDir, LastModifiedIsTheLatestFileTime) {
  TempDir tmp;
  fs::path dir = tmp.path() / "gen";
  writeFile(dir / "old.conf", "o");
  writeFile(dir / "sub" / "new.conf", "n");
  // The first entry is the access time and the second the modification time. They differ in their
  // nanoseconds, so reading the wrong one, or dropping the fraction, would show in the comparison
  // below.
  struct timespec times[2] = {{1700000000, 0}, {1700000000, 250}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old.conf").c_str(), times, 0), 0);
  struct timespec later[2] = {{1800000000, 0}, {1800000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "sub" / "new.conf").c_str(), later, 0), 0);
  GeneratedConfigSummary s = scanGeneratedDir(dir.string());
  EXPECT_EQ(s.LastModified, Time::fromUnix(1800000000, 123456789));
}

// A directory that does not exist yet is a normal state: the record is empty, and its JSON form
// leaves out last_error altogether.
TEST(ScanGeneratedDir, MissingDirectoryIsEmptyWithoutError) {
  TempDir tmp;
  GeneratedConfigSummary s = scanGeneratedDir((tmp.path() / "absent").string());
  EXPECT_EQ(s.Files, 0u);
  EXPECT_EQ(s.Bytes, 0u);
  EXPECT_TRUE(s.LastModified.isZero());
  EXPECT_EQ(s.SHA256, kEmptyDigest);
  EXPECT_EQ(s.LastError, "");
  std::string doc = json::encodeCompact(s);
  EXPECT_EQ(doc.find("last_error"), std::string::npos) << doc;
}

// Only regular files count. Following the loop link would never end, and opening a pipe for
// reading blocks until a writer appears, so entries have to be judged by type before they are
// opened.
TEST(ScanGeneratedDir, LinksPipesAndLoopsArePassedOver) {
  TempDir tmp;
  fs::path dir = tmp.path() / "gen";
  fs::path outside = tmp.path() / "outside";
  writeFile(outside / "secret.conf", "outside");
  writeFile(dir / "real.conf", "r");
  fs::create_symlink(outside / "secret.conf", dir / "link.conf");
  fs::create_directory_symlink(outside, dir / "linkdir");
  fs::create_directory_symlink(dir, dir / "loop");
  ASSERT_EQ(::mkfifo((dir / "pipe.conf").c_str(), 0644), 0);
  GeneratedConfigSummary s = scanGeneratedDir(dir.string());
  EXPECT_EQ(s.Files, 1u);
  EXPECT_EQ(s.Bytes, 1u);
  EXPECT_EQ(s.SHA256, sha256Hex(bytesWithZero({"real.conf", "r"})));
  EXPECT_EQ(s.LastError, "");

  // The directory itself given as a link: nothing is followed.
  fs::create_directory_symlink(dir, tmp.path() / "gen-link");
  GeneratedConfigSummary viaLink = scanGeneratedDir((tmp.path() / "gen-link").string());
  EXPECT_EQ(viaLink.Files, 0u);
  EXPECT_EQ(viaLink.SHA256, kEmptyDigest);
  EXPECT_EQ(viaLink.LastError, "");
}

TEST(ScanGeneratedDir, UnreadableFileCountsWithoutItsContent) {
  TempDir tmp;
  fs::path dir = tmp.path() / "gen";
  writeFile(dir / "a.conf", "hidden");
  writeFile(dir / "b.conf", "shown");
  // The other identity must be able to pass through the temporary directory; otherwise the scan
  // would fail before it reached the files under test.
  fs::permissions(tmp.path(), fs::perms::all);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir / "a.conf", fs::perms::owner_read);
  fs::permissions(dir / "b.conf", fs::perms::owner_read | fs::perms::others_read);
  GeneratedConfigSummary s;
  asNobody([&] { s = scanGeneratedDir(dir.string()); });
  EXPECT_EQ(s.Files, 2u);
  // The size of the unreadable file still counts: 6 bytes of "hidden" and 5 of "shown" make 11,
  // although only "shown" enters the digest.
  EXPECT_EQ(s.Bytes, 11u);
  EXPECT_EQ(s.SHA256, sha256Hex(bytesWithZero({"a.conf", "", "b.conf", "shown"})));
  EXPECT_EQ(s.LastError, "");
}

// Unlike an unreadable file, an unreadable directory ends the walk. The order is a.conf, m,
// z.conf, so z.conf is never reached even though it lies in the readable parent.
TEST(ScanGeneratedDir, UnreadableSubdirectoryStopsTheWalkWithItsError) {
  TempDir tmp;
  fs::path dir = tmp.path() / "gen";
  writeFile(dir / "a.conf", "x");
  writeFile(dir / "m" / "inner.conf", "i");
  writeFile(dir / "z.conf", "after");
  fs::permissions(tmp.path(), fs::perms::all);
  fs::permissions(dir, fs::perms::all);
  fs::permissions(dir / "a.conf", fs::perms::all);
  fs::permissions(dir / "m", fs::perms::owner_all);
  GeneratedConfigSummary s;
  asNobody([&] { s = scanGeneratedDir(dir.string()); });
  EXPECT_EQ(s.LastError, "open " + (dir / "m").string() + ": permission denied");
  // Only what came before the failing directory is covered.
  EXPECT_EQ(s.Files, 1u);
  EXPECT_EQ(s.SHA256, sha256Hex(bytesWithZero({"a.conf", "x"})));
}

TEST(ScanLogFile, ExistingMissingAndUnreadable) {
  TempDir tmp;
  fs::path log = tmp.path() / "logs" / "access.jsonl";
  writeFile(log, "0123456789");
  struct timespec times[2] = {{1750000000, 0}, {1750000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);

  // A zero Time means that no event has been seen, and the age then stays 0.
  LogFileRuntime r = scanLogFile(log.string(), Time{});
  EXPECT_EQ(r.Path, log.string());
  EXPECT_TRUE(r.Exists);
  EXPECT_EQ(r.Size, 10);
  EXPECT_EQ(r.ModifiedAt, Time::fromUnix(1750000000, 5));
  EXPECT_EQ(r.LastEventAge, 0.0);
  EXPECT_EQ(r.LastError, "");
  EXPECT_FALSE(r.UpdatedAt.isZero());

  LogFileRuntime missing = scanLogFile((tmp.path() / "logs" / "none.log").string(), Time{});
  EXPECT_FALSE(missing.Exists);
  EXPECT_EQ(missing.Size, 0);
  EXPECT_TRUE(missing.ModifiedAt.isZero());
  EXPECT_EQ(missing.LastError, "");

  fs::permissions(tmp.path(), fs::perms::all);
  // Without search permission on the parent directory stat fails with "permission denied". That is
  // reported, whereas a file that does not exist is not an error.
  fs::permissions(tmp.path() / "logs", fs::perms::owner_all);
  LogFileRuntime denied;
  // An event time is passed here, yet the age is expected to stay exactly 0 because the stat
  // failed.
  asNobody([&] { denied = scanLogFile(log.string(), now()); });
  EXPECT_FALSE(denied.Exists);
  EXPECT_EQ(denied.Size, 0);
  EXPECT_EQ(denied.LastEventAge, 0.0);
  EXPECT_EQ(denied.LastError, "stat " + log.string() + ": permission denied");
}

TEST(ScanLogFile, FollowsLinksAndMeasuresEventAge) {
  TempDir tmp;
  writeFile(tmp.path() / "real.log", "abc");
  fs::create_symlink(tmp.path() / "real.log", tmp.path() / "link.log");
  Time last = addNanos(now(), -90'500'000'000);  // 90.5 s ago
  LogFileRuntime r = scanLogFile((tmp.path() / "link.log").string(), last);
  EXPECT_TRUE(r.Exists);
  // Three bytes is the size of the target; the link's own size would be the length of the path it
  // holds.
  EXPECT_EQ(r.Size, 3);
  // Time only adds to the 90.5 seconds, so the lower bound is exact, while the upper one leaves
  // almost 30 seconds for a slow machine.
  EXPECT_GE(r.LastEventAge, 90.5);
  EXPECT_LT(r.LastEventAge, 120.0);
}

// The line is split at the first equals sign and quotes are trimmed from both ends, without
// handling escapes. That is why PRETTY_NAME keeps its backslashes and loses both closing quotes. A
// repeated key takes the last value, and a line starting with = is stored under the empty key.
TEST(ReadOSRelease, KeysValuesQuotesAndSkippedLines) {
  TempDir tmp;
  writeFile(tmp.path() / "os-release",
            "# comment line\n"
            "NAME=\"Debian GNU/Linux\"\n"
            "\n"
            "  VERSION_ID='12'  \n"
            "no equals sign here\n"
            "PRETTY_NAME=\"a=b \\\"c\\\"\"\n"
            "EMPTY=\n"
            "NAME=Override\n"
            "ID=debian\r\n"
            "=orphan\n");
  auto m = readOSRelease((tmp.path() / "os-release").string());
  std::map<std::string, std::string> want = {
      {"NAME", "Override"}, {"VERSION_ID", "12"}, {"PRETTY_NAME", "a=b \\\"c\\"}, {"EMPTY", ""},
      {"ID", "debian"},     {"", "orphan"}};
  EXPECT_EQ(m, want);
  EXPECT_TRUE(readOSRelease((tmp.path() / "none").string()).empty());
}

// The map has no room for an error, so an overlong line simply ends it: A is kept, LONG and the
// later B are lost.
TEST(ReadOSRelease, OverlongLineEndsTheReading) {
  TempDir tmp;
  writeFile(tmp.path() / "os-release", "A=1\nLONG=" + std::string(70 * 1024, 'x') + "\nB=2\n");
  auto m = readOSRelease((tmp.path() / "os-release").string());
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"A", "1"}}));
}

// Runs the scan on a made-up process table. Entries are visited as strings, 10, 100, 11, 7, 8, 9,
// 99, and a later master replaces an earlier one. Processes 7, 8 and 9 are the three workers; the
// one shutting down still counts.
TEST(ScanNginxProcesses, ReadsTitlesInStringOrderFromAProcessTable) {
  TempDir tmp;
  fs::path proc = tmp.path() / "proc";
  auto put = [&](const std::string& pid, const std::string& cmdline) { writeFile(proc / pid / "cmdline", cmdline); };
  // The lengths are given because a plain literal would be cut at its first zero byte, and zero
  // bytes are what separate arguments in a cmdline file.
  put("99", std::string("nginx: master process /usr/sbin/nginx", 37) + std::string("\0-g\0", 4));
  put("100", "nginx: master process nginx");
  put("7", std::string("nginx: worker process\0\0", 23));
  put("8", "nginx: worker process is shutting down");
  put("9", std::string("nginx:\0worker process", 21));  // zero bytes become spaces
  put("10", "/usr/bin/python3 something");
  put("self", "nginx: worker process");  // not a process number
  fs::create_directories(proc / "11");    // no cmdline: skipped
  NginxProcesses p = scanNginxProcesses(proc.string());
  // "99" sorts after "100" as a string, so its match is the later one.
  EXPECT_EQ(p.MasterPID, 99);
  EXPECT_EQ(p.WorkerCount, 3);

  NginxProcesses none = scanNginxProcesses((tmp.path() / "no-proc").string());
  EXPECT_EQ(none.MasterPID, 0);
  EXPECT_EQ(none.WorkerCount, 0);
}

// Runs inside a private PID namespace (see the test below), where the process
// table holds only this test and the nginx it starts.
TEST(ScanNginxProcesses, DISABLED_InsidePrivatePIDNamespace) {
  ASSERT_EQ(::getpid(), 1) << "meant to run as the first process of a fresh PID namespace";
  NginxProcesses before = scanNginxProcesses();
  EXPECT_EQ(before.MasterPID, 0);
  EXPECT_EQ(before.WorkerCount, 0);

  TempDir tmp;
  MultiWorkerNginx nginx(tmp.path(), 2);
  ASSERT_TRUE(nginx.start());
  // The pid file and the workers appear independently, so both are awaited before the scan is
  // compared.
  ASSERT_TRUE(eventually([&] { return nginx.masterPID() != 0 && scanNginxProcesses().WorkerCount == 2; }));
  NginxProcesses running = scanNginxProcesses();
  EXPECT_EQ(running.MasterPID, nginx.masterPID());
  EXPECT_EQ(running.WorkerCount, 2);

  Config cfg = observerConfig(tmp.path());
  HostSummary host = scanHostSummary(cfg);
  EXPECT_EQ(host.MasterPID, nginx.masterPID());
  EXPECT_EQ(host.WorkerCount, 2);
  std::string doc = json::encodeCompact(host);
  EXPECT_NE(doc.find("\"master_pid\":" + std::to_string(nginx.masterPID())), std::string::npos) << doc;

  nginx.stop();
  ASSERT_TRUE(eventually([] { return scanNginxProcesses().WorkerCount == 0; }));
  HostSummary stopped = scanHostSummary(cfg);
  EXPECT_EQ(stopped.MasterPID, 0);
  EXPECT_EQ(stopped.WorkerCount, 0);
  std::string stoppedDoc = json::encodeCompact(stopped);
  // A master id of 0 is left out of the JSON, while a worker count of 0 is still written.
  EXPECT_EQ(stoppedDoc.find("master_pid"), std::string::npos) << stoppedDoc;
  EXPECT_NE(stoppedDoc.find("\"worker_count\":0"), std::string::npos) << stoppedDoc;
}

// Starts this same test program again as process 1 of a new PID namespace and runs only the
// disabled test there. In that namespace exact counts can be checked, as no other nginx is
// visible. The fresh /proc mount matters because the inherited one would still list the outer
// processes.
TEST(ScanNginxProcesses, RealNginxMasterAndWorkersInPrivatePIDNamespace) {
  char self[PATH_MAX] = {};
  // readlink writes no terminating zero, so one byte of the cleared buffer is held back for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  ProcessResult r = runProcess({"unshare", "--pid", "--fork", "--mount-proc", self, "--gtest_also_run_disabled_tests",
                                "--gtest_filter=ScanNginxProcesses.DISABLED_InsidePrivatePIDNamespace"},
                               {.timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r.error.ok()) << r.error.message() << "\n" << r.output;
  // A filter that matches nothing also ends with success, so the output must show that one test
  // really ran.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST(ScanNginxProcesses, RealNginxInTheSharedTable) {
  // Other nginx instances may run beside this one, so only lower bounds hold here.
  TempDir tmp;
  MultiWorkerNginx nginx(tmp.path(), 2);
  ASSERT_TRUE(nginx.start());
  ASSERT_TRUE(eventually([&] { return nginx.masterPID() != 0; }));
  NginxProcesses p;
  ASSERT_TRUE(eventually([&] {
    p = scanNginxProcesses();
    return p.WorkerCount >= 2;
  }));
  EXPECT_GT(p.MasterPID, 0);
}

TEST(ScanHostSummary, HostNameOSReleaseAndNginxVersion) {
  TempDir tmp;
  Config cfg = observerConfig(tmp.path());
  HostSummary h = scanHostSummary(cfg);
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(h.Hostname, name);
  EXPECT_EQ(h.OSRelease, readOSRelease("/etc/os-release"));
  EXPECT_FALSE(h.OSRelease.empty());
  EXPECT_TRUE(startsWith(h.NginxVersion, "nginx version: nginx/")) << h.NginxVersion;
  EXPECT_EQ(h.LastError, "");
  EXPECT_FALSE(h.UpdatedAt.isZero());
}

// Two ways of getting no version: the program cannot be started, or it starts and fails. In the
// second case LastError joins the exit status with what the program printed to stderr.
TEST(ScanHostSummary, FailingOrMissingNginxProgram) {
  TempDir tmp;
  Config cfg = observerConfig(tmp.path());
  cfg.NginxBinary = (tmp.path() / "no-such-nginx").string();
  HostSummary h = scanHostSummary(cfg);
  EXPECT_EQ(h.NginxVersion, "");
  EXPECT_NE(h.LastError.find("no-such-nginx"), std::string::npos) << h.LastError;
  EXPECT_NE(h.LastError.find("no such file or directory"), std::string::npos) << h.LastError;
  std::string doc = json::encodeCompact(h);
  EXPECT_EQ(doc.find("nginx_version"), std::string::npos) << doc;

  writeScript(tmp.path() / "bad-nginx", "echo 'nginx: broken build' >&2\nexit 3\n");
  cfg.NginxBinary = (tmp.path() / "bad-nginx").string();
  HostSummary bad = scanHostSummary(cfg);
  EXPECT_EQ(bad.NginxVersion, "");
  EXPECT_EQ(bad.LastError, "exit status 3: nginx: broken build");
}

TEST(RuntimeObservers, WorkerStoresEveryRecordAndRefreshesThem) {
  TempDir tmp;
  Config cfg = observerConfig(tmp.path());
  // The shortest whole-second interval lets a second pass happen well inside the 5 seconds allowed
  // below.
  cfg.PollIntervalSeconds = 1;
  writeFile(fs::path(cfg.GeneratedDir) / "site.conf", "server {}\n");
  writeFile(cfg.AccessLogPath, "{}\n");
  auto state = makeState(cfg);

  std::stop_source stop;
  std::thread worker([&] { startRuntimeObservers(stop.get_token(), *state, cfg); });
  // The other records are read right after this without waiting, so the test relies on the host
  // record being stored last in a pass.
  ASSERT_TRUE(eventually([&] { return !state->Host().UpdatedAt.isZero(); }));
  GeneratedConfigSummary gen = state->GeneratedConfig();
  EXPECT_EQ(gen.Files, 1u);
  EXPECT_EQ(gen.SHA256, sha256Hex(bytesWithZero({"site.conf", "server {}\n"})));
  LogFilesMap logs = state->LogFiles();
  // The size is asserted first because operator[] would silently add a missing key.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(logs["access"].Exists);
  EXPECT_EQ(logs["access"].Size, 3);
  EXPECT_EQ(logs["access"].Path, cfg.AccessLogPath);
  EXPECT_EQ(logs["access"].LastEventAge, 0.0);  // no event recorded yet
  EXPECT_FALSE(logs["modsecurity_audit"].Exists);
  EXPECT_EQ(logs["modsecurity_audit"].Path, cfg.AuditLogPath);

  // A later pass sees the change.
  writeFile(fs::path(cfg.GeneratedDir) / "extra.conf", "x");
  EXPECT_TRUE(eventually([&] { return state->GeneratedConfig().Files == 2; }, std::chrono::seconds(5)));
  stop.request_stop();
  worker.join();
  // The worker has been joined, so nothing can write to the State any more.
  EXPECT_EQ(state->GeneratedConfig().Files, 2u);  // the last records stay
}

}  // namespace
}  // namespace qv
