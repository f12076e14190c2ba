/*
 * Runs checkFileSafety against real files, directories and symbolic links made in a temporary
 * directory, and compares the whole error message, which is empty when the path is accepted. Each
 * test first creates the files, then sets modes explicitly and, where a case asks for it, owners.
 * The check covers the file's own mode and owner, the directory that holds it and, for a link,
 * both the link's directory and the target's. Cases with a foreign owner run only as root, so a
 * run as an ordinary user covers fewer of them.
 */
#include "config/file_safety.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "base/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

using qv::testing::TempDir;

// The uid of "nobody", a user that is neither root nor this process's.
uid_t nobody() {
  // The lookup gives null when the system has no such account. The numeric fallback still works
  // for chown, which needs no account entry.
  passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

// A user's text as the errors show it.
std::string nobodyText() {
  passwd* pw = ::getpwnam("nobody");
  // Must take the same branch as nobody() above: with an account entry the name comes first and
  // the uid follows in parentheses, without one only the number is shown.
  return pw ? "user nobody (" + std::to_string(pw->pw_uid) + ")" : "user 65534";
}

// The same value tells chown to leave the owner unchanged, so it cannot clash with a real uid in
// the table.
constexpr uid_t kSelf = static_cast<uid_t>(-1);  // the owner the test gives: this process's user

// The explicit chmod makes the mode exact, whatever umask was in force when the path was created.
// A failed ASSERT here leaves only this helper; the calling test goes on.
void place(const std::string& path, mode_t mode, uid_t owner) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  if (owner != kSelf) {
    ASSERT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0) << path;
  }
}

TEST(FileSafety, OnlyRootAndTheAgentsUserMayChangeTheFileOrItsDirectory) {
  struct Case {
    mode_t fileMode;
    uid_t fileOwner;
    mode_t dirMode;
    uid_t dirOwner;
    std::string why;  // after "settings file PATH: "; "" when the file is accepted
  };
  // DIR stands for a path that is known only once the temporary directory exists. A row completes
  // the text with its mode and the closing parenthesis, as in dirW + "0775)".
  const std::string dirW = "directory DIR writable by group or others (mode ";
  // Rows with several faults fix the order of the checks: a file of nobody with mode 0666 in a
  // 0777 directory must report the owner, not either mode. The sticky bit excuses a writable
  // directory, but not a writable file in it or a foreign owner of the directory.
  const std::vector<Case> cases = {
      {0644, kSelf, 0755, kSelf, ""},
      {0600, kSelf, 0700, kSelf, ""},
      {0444, kSelf, 0555, kSelf, ""},
      {0640, kSelf, 0750, kSelf, ""},
      {0604, kSelf, 0705, kSelf, ""},
      {0664, kSelf, 0755, kSelf, "writable by group or others (mode 0664)"},
      {0646, kSelf, 0755, kSelf, "writable by group or others (mode 0646)"},
      {0666, kSelf, 0755, kSelf, "writable by group or others (mode 0666)"},
      {0620, kSelf, 0700, kSelf, "writable by group or others (mode 0620)"},
      {0644, kSelf, 0775, kSelf, dirW + "0775)"},
      {0644, kSelf, 0757, kSelf, dirW + "0757)"},
      {0644, kSelf, 0777, kSelf, dirW + "0777)"},
      // A sticky directory, as /tmp: no one may replace another's file there.
      {0644, kSelf, 01777, kSelf, ""},
      {0644, kSelf, 01775, kSelf, ""},
      {0666, kSelf, 01777, kSelf, "writable by group or others (mode 0666)"},
      // Owned by another user: that user may change the mode and the content.
      {0644, nobody(), 0755, kSelf, "owned by " + nobodyText() + ", neither root nor the agent's user"},
      {0600, nobody(), 0755, kSelf, "owned by " + nobodyText() + ", neither root nor the agent's user"},
      {0666, nobody(), 0777, kSelf, "owned by " + nobodyText() + ", neither root nor the agent's user"},
      {0644, kSelf, 0755, nobody(), "directory DIR owned by " + nobodyText() + ", neither root nor the agent's user"},
      {0644, kSelf, 01777, nobody(), "directory DIR owned by " + nobodyText() + ", neither root nor the agent's user"},
  };
  for (const auto& tc : cases) {
    if ((tc.fileOwner != kSelf || tc.dirOwner != kSelf) && ::geteuid() != 0) continue;  // chown needs root
    TempDir tmp;
    const std::string dir = tmp.str("etc");
    const std::string file = dir + "/quorvantil.yaml";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // The file has to be written before the directory gets its final mode: under 0555 a process
    // without root rights could no longer create it.
    std::ofstream(file) << "server:\n  listenAddress: 127.0.0.1:9443\n";
    place(file, tc.fileMode, tc.fileOwner);
    place(dir, tc.dirMode, tc.dirOwner);
    std::string want = tc.why;
    // The placeholder is replaced before the file's path is put in front, so letters in the
    // temporary path cannot be mistaken for it.
    if (auto at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, dir);
    if (!want.empty()) want = "settings file " + file + ": " + want;
    EXPECT_EQ(checkFileSafety(file, "settings file").message(), want)
        << std::oct << tc.fileMode << " " << tc.dirMode << std::dec << " " << tc.fileOwner << " " << tc.dirOwner;
  }
}

TEST(FileSafety, BothTheLinksDirectoryAndItsTargetsCount) {
  TempDir tmp;
  const std::string safe = tmp.str("safe"), open = tmp.str("open");
  ASSERT_EQ(::mkdir(safe.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask, with 022 turning 0777 into 0755, so the open directory needs
  // its own chmod.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  std::ofstream(safe + "/real.yaml") << "a: b\n";
  std::ofstream(open + "/real.yaml") << "a: b\n";
  ASSERT_EQ(::chmod((safe + "/real.yaml").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((open + "/real.yaml").c_str(), 0644), 0);
  fs::create_symlink(open + "/real.yaml", safe + "/to-open.yaml");
  fs::create_symlink(safe + "/real.yaml", open + "/to-safe.yaml");
  fs::create_symlink(safe + "/real.yaml", safe + "/to-safe.yaml");

  EXPECT_EQ(checkFileSafety(safe + "/to-safe.yaml", "settings file").message(), "");
  // The message starts with the path that was asked for, the link, and then names the target's
  // directory as the one at fault.
  EXPECT_EQ(checkFileSafety(safe + "/to-open.yaml", "settings file").message(),
            "settings file " + safe + "/to-open.yaml: directory " + open + " writable by group or others (mode 0777)");
  // Here the target is fine and the link's own directory is at fault, since whoever may write
  // there can swap the link. The other label shows that the message takes its wording from the
  // second argument.
  EXPECT_EQ(checkFileSafety(open + "/to-safe.yaml", "web configuration file").message(),
            "web configuration file " + open + "/to-safe.yaml: directory " + open +
                " writable by group or others (mode 0777)");
  // The file a link leads to counts, not the link's own mode.
  ASSERT_EQ(::chmod((safe + "/real.yaml").c_str(), 0666), 0);
  EXPECT_EQ(checkFileSafety(safe + "/to-safe.yaml", "settings file").message(),
            "settings file " + safe + "/to-safe.yaml: writable by group or others (mode 0666)");

  EXPECT_EQ(checkFileSafety(safe + "/absent.yaml", "settings file").message(),
            "settings file " + safe + "/absent.yaml: no such file or directory");
}

TEST(FileSafety, ARelativePathIsCheckedInTheWorkingDirectory) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  std::ofstream(tmp.str("q.yaml")) << "a: b\n";
  ASSERT_EQ(::chmod((tmp.str("q.yaml")).c_str(), 0644), 0);
  // The working directory belongs to the whole process, so it is put back right after the call,
  // before the expectation is checked and before the temporary directory goes away.
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  Error err = checkFileSafety("q.yaml", "settings file");
  fs::current_path(before);
  EXPECT_EQ(err.message(), "settings file q.yaml: directory . writable by group or others (mode 0777)");
}

}  // namespace
}  // namespace qv
