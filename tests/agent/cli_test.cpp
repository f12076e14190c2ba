// The command line driven as a black box: the built binary with arguments,
// its exit status and what it writes to standard output and standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/test_certs.h"

// The program has to declare this itself under POSIX. It goes to posix_spawn unchanged, so the
// agent inherits the environment the tests run in.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// What one run of the binary left behind. The status stays -1 when the program could not be
// started or was ended by a signal; no table expects -1, so neither can pass for a real exit
// status.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Each test gets its own temporary directory, which serves three purposes at once: it holds the
// settings files, it is the agent's working directory, and it receives the captured output.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array and
    // not a string literal. The result is copied into dir_ before the array goes out of scope.
    char tmpl[] = "/tmp/qv-cli-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // With an error code argument remove_all reports failure there instead of throwing, so a
    // leftover file does not turn a passed test into a failed one.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Returns the full path, which can go straight into arguments and expected messages. A
  // subdirectory in the name must exist already, because the stream does not create one. Writing
  // the same name again replaces the old content.
  std::string write(const std::string& name, const std::string& content) {
    const std::string p = dir_ + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // disk before a child process is given the path.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // A file that cannot be opened gives an empty string, the same as a file with nothing in it.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Runs the agent binary in the temporary directory.
  Outcome run(const std::vector<std::string>& args) {
    // Both names are reused by each call and truncated when opened, so a test may call run many
    // times. The text has to be copied into the Outcome before the next call overwrites it.
    const std::string outPath = dir_ + "/stdout", errPath = dir_ + "/stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is at end of file from the start, so a read by the agent returns at once and
    // does not wait on a terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Relative paths given to the agent resolve here, which the bare "good.yaml" case depends on.
    // The change takes effect before the program is executed, so QV_AGENT_BINARY needs to be an
    // absolute path.
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    std::vector<std::string> argv = {QV_AGENT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers refer to the characters inside argv, so argv must not grow or change between
    // here and the spawn. The list must end with a null pointer.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = 0;
    Outcome o;
    // posix_spawn returns the error number itself, with 0 for success.
    int rc = posix_spawn(&pid, QV_AGENT_BINARY, &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "cannot start " << QV_AGENT_BINARY;
    // Without a child there is no process id to wait for, so the default Outcome goes back.
    if (rc != 0) return o;
    int ws = 0;
    // A signal arriving in the test process can interrupt the wait. Repeating it on EINTR makes
    // sure the child has ended and its output is complete before the files are read.
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    // The exit status has a meaning only after a normal exit; a child killed by a signal is
    // reported as -1.
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    o.out = slurp(outPath);
    o.err = slurp(errPath);
    return o;
  }

  std::string dir_;
};

// Compared byte for byte with standard error. Adjacent literals join, so the run command is one
// line of output even though it is split here.
const std::string kUsage =
    "Usage:\n"
    "  quorvantil-agent run [--config /etc/quorvantil/quorvantil.yaml] [--listen 127.0.0.1:9443] [--no-exporter] "
    "[--replay-logs]\n"
    "  quorvantil-agent check-config [--config /etc/quorvantil/quorvantil.yaml]\n"
    "  quorvantil-agent replay-logs [--config /etc/quorvantil/quorvantil.yaml] [--reset]\n"
    "  quorvantil-agent version\n";

// The flags are listed by name with a single dash, and the help text follows four spaces and a
// tab. Only a default that is neither empty nor false is shown.
const std::string kRunFlags =
    "Usage of run:\n"
    "  -config string\n"
    "    \tconfiguration file (default \"/etc/quorvantil/quorvantil.yaml\")\n"
    "  -listen string\n"
    "    \toverride listen address\n"
    "  -no-exporter\n"
    "    \tdo not start nginx-prometheus-exporter\n"
    "  -replay-logs\n"
    "    \tparse existing access/audit logs from beginning when no offset exists\n";

const std::string kCheckFlags =
    "Usage of check-config:\n"
    "  -config string\n"
    "    \tconfiguration file (default \"/etc/quorvantil/quorvantil.yaml\")\n";

// The switch reset is on by default, so unlike the switches of run it shows its default.
const std::string kReplayFlags =
    "Usage of replay-logs:\n"
    "  -config string\n"
    "    \tconfiguration file (default \"/etc/quorvantil/quorvantil.yaml\")\n"
    "  -reset\n"
    "    \treset in-memory telemetry before replay (default true)\n";

const std::string kVersion = "palvex-quorvantil-agent 0.7.0 (1.palvexd13)\n";

// The command must be the first argument, spelled exactly: a flag in front of it or "Run" gives
// the usage text and status 2. The version forms ignore whatever follows them.
TEST_F(CommandLine, UsageErrorsAndVersionTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", kUsage},
      {{"--config", "x", "run"}, 2, "", kUsage},
      {{"-config=x", "check-config"}, 2, "", kUsage},
      {{"help"}, 2, "", kUsage},
      {{"Run"}, 2, "", kUsage},
      {{""}, 2, "", kUsage},
      {{"version"}, 0, kVersion, ""},
      {{"version", "anything", "--bogus"}, 0, kVersion, ""},
      {{"--version"}, 0, kVersion, ""},
      {{"-v", "x"}, 0, kVersion, ""},
  };
  for (const auto& c : cases) {
    std::string label;
    // Brackets keep argument boundaries visible in a failure message: one empty argument gives
    // "[]", while no arguments give an empty label.
    for (const auto& a : c.args) label += "[" + a + "]";
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status) << label;
    EXPECT_EQ(o.out, c.out) << label;
    EXPECT_EQ(o.err, c.err) << label;
  }
}

// Asking for help exits with 0 and a mistake with 2, yet both write the flag list to standard
// error. Messages about a known or unknown flag name it with one dash however it was typed, while
// a syntax error repeats the argument unchanged.
TEST_F(CommandLine, FlagErrorsPrintErrorAndFlagList) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"run", "-h"}, 0, kRunFlags},
      {{"run", "--help"}, 0, kRunFlags},
      {{"check-config", "-help"}, 0, kCheckFlags},
      {{"replay-logs", "--h"}, 0, kReplayFlags},
      {{"run", "--bogus"}, 2, "flag provided but not defined: -bogus\n" + kRunFlags},
      {{"check-config", "-listen", "x"}, 2, "flag provided but not defined: -listen\n" + kCheckFlags},
      {{"replay-logs", "--reset=maybe"}, 2, "invalid boolean value \"maybe\" for -reset: parse error\n" + kReplayFlags},
      {{"run", "--no-exporter=yes"}, 2, "invalid boolean value \"yes\" for -no-exporter: parse error\n" + kRunFlags},
      {{"check-config", "--config"}, 2, "flag needs an argument: -config\n" + kCheckFlags},
      {{"run", "---config=x"}, 2, "bad flag syntax: ---config=x\n" + kRunFlags},
      {{"run", "-=x"}, 2, "bad flag syntax: -=x\n" + kRunFlags},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status) << label;
    EXPECT_EQ(o.out, "") << label;
    EXPECT_EQ(o.err, c.err) << label;
  }
}

// A configuration that cannot be loaded exits with 1, which keeps it apart from the status 2 of a
// wrong command line, and prints one line without the flag list.
TEST_F(CommandLine, CheckConfig) {
  const std::string good = write("good.yaml",
                                 "server:\n"
                                 "  listenAddress: 127.0.0.1:9999   # local\n"
                                 "telemetry:\n"
                                 "  accessLogPath: /srv/access.jsonl\n");
  const std::string missing = dir_ + "/absent.yaml";
  // The line is 3 + 70000 + 1 = 70004 bytes with its newline, above the limit of 65536 named in
  // the expected message.
  const std::string tooLong = write("long.yaml", "a: " + std::string(70000, 'x') + "\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"check-config", "--config", good}, 0, "config ok\n", ""},
      {{"check-config", "-config=" + good}, 0, "config ok\n", ""},
      {{"check-config", "--config", good, "extra", "--bogus"}, 0, "config ok\n", ""},  // stops at first non-flag
      {{"check-config", "--", "--bogus"}, 1, "",
       "config error: open /etc/quorvantil/quorvantil.yaml: no such file or directory\n"},
      {{"check-config", "--config", missing}, 1, "",
       "config error: open " + missing + ": no such file or directory\n"},
      {{"check-config", "--config", dir_}, 1, "", "config error: read " + dir_ + ": is a directory\n"},
      {{"check-config", "--config", tooLong}, 1, "",
       "config error: read " + tooLong + ": line 1 too long (limit 65536 bytes with its newline)\n"},
      {{"check-config", "--config="}, 0, "config ok\n", ""},  // empty path: built-in defaults
      {{"check-config", "--config", "good.yaml"}, 0, "config ok\n", ""},  // relative to the working directory
  };
  // The row with "--" ends the flags before any path is given, so the agent falls back to the
  // default path. Its expected error holds only on a machine without that file.
  const bool systemFileExists = fs::exists("/etc/quorvantil/quorvantil.yaml");
  for (const auto& c : cases) {
    // Size and second argument together pick out that single row; a new row of the same shape
    // would be skipped too.
    if (systemFileExists && c.args.size() == 3 && c.args[1] == "--") continue;  // would read the system file
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status) << label;
    EXPECT_EQ(o.out, c.out) << label;
    EXPECT_EQ(o.err, c.err) << label;
  }
}

TEST_F(CommandLine, EveryCommandRefusesSettingsAnotherUserCouldChange) {
  // The settings name the programs the agent runs (as root, installed): a
  // file or directory others may write is refused before anything starts.
  const std::string open = dir_ + "/open";
  fs::create_directory(open);
  // Set after creation because the mode given by create_directory is reduced by the umask, and the
  // expected message names exactly 0777.
  fs::permissions(open, fs::perms::all);
  const std::string inOpenDir = write("open/agent.yaml", "nginx:\n  binary: /tmp/their-program\n");
  // The file itself gets 0644, so the directory is the only reason left for refusing it.
  fs::permissions(inOpenDir, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
  const std::string writable = write("writable.yaml", "nginx:\n  binary: /tmp/their-program\n");
  // These bits add up to 0646. The group cannot write, so this shows that write permission for
  // others is enough by itself.
  fs::permissions(writable, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read | fs::perms::others_write);
  const std::string dirError = "config error: settings file " + inOpenDir + ": directory " + open +
                               " writable by group or others (mode 0777)\n";
  const std::string fileError =
      "config error: settings file " + writable + ": writable by group or others (mode 0646)\n";
  for (const std::string cmd : {"check-config", "run", "replay-logs"}) {
    Outcome o = run({cmd, "--config", inOpenDir});
    EXPECT_EQ(o.status, 1) << cmd;
    EXPECT_EQ(o.out, "") << cmd;
    EXPECT_EQ(o.err, dirError) << cmd;
    o = run({cmd, "--config", writable});
    EXPECT_EQ(o.status, 1) << cmd;
    EXPECT_EQ(o.out, "") << cmd;
    EXPECT_EQ(o.err, fileError) << cmd;
  }
  // The same file, made safe, is accepted.
  fs::permissions(writable, fs::perms::others_write, fs::perm_options::remove);
  // The mode is now 0644 and the content is unchanged, so it was the permission that caused the
  // refusal and not the program named in the file.
  Outcome ok = run({"check-config", "--config", writable});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "config ok\n");
}

// The check follows the settings to the web configuration and on to the certificate and key named
// there. A web configuration that cannot be opened or holds a bad value is a "config error"; one
// that parses but names unusable files is "config invalid".
TEST_F(CommandLine, CheckConfigReadsTheWebConfigurationAndItsFiles) {
  qv::testing::TestCerts certs;
  // The text stops right after "key_file: ", so each variant adds only its own key to the same
  // certificate.
  const std::string tls = "tls_server_config:\n  cert_file: " + certs.pem("server") + "\n  key_file: ";
  const std::string good = write("web-good.yml", tls + certs.key("server") + "\n");
  const std::string badValue = write("web-bad.yml", "tls_server_config:\n  client_auth_type: Foo\n");
  const std::string mismatch = write("web-mismatch.yml", tls + certs.key("other-server") + "\n");
  // A relative key name is expected in the message as a path under dir_. That is both the
  // directory of the web configuration and the working directory.
  const std::string noKey = write("web-nokey.yml", tls + "absent.key\n");
  const std::string absent = dir_ + "/web-absent.yml";
  struct Case {
    std::string web;
    int status;
    std::string out, err;
  } cases[] = {
      {good, 0, "config ok\n", ""},
      {badValue, 1, "", "config error: web config " + badValue + ": tls_server_config.client_auth_type: unknown value \"Foo\"\n"},
      {absent, 1, "", "config error: web config " + absent + ": open: no such file or directory\n"},
      {mismatch, 1, "",
       "config invalid: web config " + mismatch + ": tls_server_config.key_file " + certs.key("other-server") +
           ": does not match the certificate in " + certs.pem("server") + "\n"},
      {noKey, 1, "",
       "config invalid: web config " + noKey + ": tls_server_config.key_file " + dir_ +
           "/absent.key: open: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    // The same settings file is rewritten for each case, so only the web configuration it points
    // to differs.
    const std::string settings = write("settings.yaml", "server:\n  webConfigFile: " + c.web + "\n");
    Outcome o = run({"check-config", "--config", settings});
    EXPECT_EQ(o.status, c.status) << c.web;
    EXPECT_EQ(o.out, c.out) << c.web;
    EXPECT_EQ(o.err, c.err) << c.web;
  }
}

// With a missing settings file both commands must stop with status 1 and print nothing but the
// error.
TEST_F(CommandLine, RunAndReplayLoadSettingsBeforeAnythingElse) {
  const std::string missing = dir_ + "/absent.yaml";
  for (const std::string cmd : {"run", "replay-logs"}) {
    Outcome o = run({cmd, "--config", missing});
    EXPECT_EQ(o.status, 1) << cmd;
    EXPECT_EQ(o.out, "") << cmd;
    EXPECT_EQ(o.err, "config error: open " + missing + ": no such file or directory\n") << cmd;
  }
}

}  // namespace
