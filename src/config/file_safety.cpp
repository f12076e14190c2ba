#include "config/file_safety.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config/config.h"
#include "config/sys_error.h"

namespace qv {

namespace {

// "user NAME (UID)", or "user UID" when the user has no name.
std::string userText(uid_t uid) {
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found)
    return "user " + std::string(found->pw_name) + " (" + std::to_string(uid) + ")";
  return "user " + std::to_string(uid);
}

std::string modeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Why `st`, the status of `shown` (the file itself when `isDir` is false),
// lets another user change the file, or "".
std::string weakness(const struct stat& st, const std::string& shown, bool isDir) {
  const std::string subject = isDir ? "directory " + shown + " " : "";
  if (!trustedOwner(st.st_uid))
    return subject + "owned by " + userText(st.st_uid) + ", neither root nor the agent's user";
  const bool sticky = isDir && (st.st_mode & S_ISVTX);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky)
    return subject + "writable by group or others (mode " + modeText(st.st_mode) + ")";
  return {};
}

}  // namespace

Error checkFileSafety(const std::string& path, std::string_view what) {
  const std::string prefix = std::string(what) + " " + path + ": ";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::make(prefix + systemMessage(errno));
  if (std::string why = weakness(st, path, false); !why.empty()) return Error::make(prefix + why);

  // The directory that holds the name as given, and the one that holds the
  // file a link leads to: whoever may write either can put another file there.
  std::vector<std::string> dirs{pathDir(path)};
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string target = pathDir(real);
    std::free(real);
    if (target != dirs[0]) dirs.push_back(std::move(target));
  }
  for (const std::string& dir : dirs) {
    struct stat ds {};
    if (::stat(dir.c_str(), &ds) != 0) return Error::make(prefix + "stat " + dir + ": " + systemMessage(errno));
    if (std::string why = weakness(ds, dir, true); !why.empty()) return Error::make(prefix + why);
  }
  return {};
}

}  // namespace qv
