/*
 * Copies a tree of directories and regular files, stopping at the first error it reports. copyDir
 * creates the destination and notes its device and inode; copyTree then walks the source
 * recursively, hands regular files to copyFile and passes that identity down, so that a
 * destination inside the source is not copied into itself. mkdirAll supplies missing directories
 * to all of them.
 */
#include "nginx/snapshot_copy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "config/sys_error.h"

namespace qv {

namespace {

Error sysError(std::string_view op, const std::string& path, int errnum) {
  return Error::make(std::string(op) + " " + path + ": " + systemMessage(errnum));
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Names in `dir` other than "." and "..", sorted by byte value. `missing` is
// set when the directory does not exist.
Error readNames(const std::string& dir, std::vector<std::string>& names, bool& missing) {
  missing = false;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) {
      missing = true;
      return {};
    }
    return sysError("open", dir, errno);
  }
  // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
  // cleared before each call because the work on the previous name may have changed it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  // Saved before closedir, which may set errno itself.
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return sysError("readdirent", dir, readErr);
  std::sort(names.begin(), names.end());
  return {};
}

struct FileID {
  dev_t dev;
  ino_t ino;
};

Error copyTree(const std::string& src, const std::string& dst, const FileID& root) {
  if (Error err = mkdirAll(dst, 0755); !err.ok()) return err;
  std::vector<std::string> names;
  bool missing = false;
  if (Error err = readNames(src, names, missing); !err.ok()) return err;
  if (missing) return {};
  for (const auto& name : names) {
    const std::string from = join(src, name);
    const std::string to = join(dst, name);
    struct stat st {};
    // lstat reports a link as a link, so it matches neither branch below and is skipped; stat
    // would report its target.
    if (::lstat(from.c_str(), &st) != 0) return sysError("lstat", from, errno);
    if (S_ISDIR(st.st_mode)) {
      // Device and inode identify a directory whatever path leads to it. Copying /a into /a/b
      // lists b as an entry of /a, and without this test the walk would descend into its own
      // output.
      if (st.st_dev == root.dev && st.st_ino == root.ino) continue;  // the copy itself
      struct stat dt {};
      // mkdirAll accepts a link to a directory as an existing directory, so the link has to go
      // before copyTree calls it.
      if (::lstat(to.c_str(), &dt) == 0 && S_ISLNK(dt.st_mode)) {
        if (::unlink(to.c_str()) != 0) return sysError("remove", to, errno);
      }
      // The permission bits are set after the contents are copied: a mode such as 0555 set earlier
      // would keep an ordinary user from creating the entries.
      if (Error err = copyTree(from, to, root); !err.ok()) return err;
      ::chmod(to.c_str(), st.st_mode & 0777);
    } else if (S_ISREG(st.st_mode)) {
      if (Error err = copyFile(from, to, st.st_mode & 0777); !err.ok()) return err;
    }
    // Links, devices, sockets and pipes are not part of a snapshot.
  }
  return {};
}

}  // namespace

Error mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return sysError("mkdir", path, ENOENT);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, ENOTDIR);
  }
  // Parent first.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Trailing slashes are already gone, so "/a/b/" gives the parent "/a". A path such as "b" or
  // "/b" has no parent to create.
  size_t slash = p.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = mkdirAll(p.substr(0, slash), mode); !err.ok()) return err;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have created the directory since the stat above; that counts as success.
    // The errno of mkdir is saved first because lstat can overwrite it.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, e);
  }
  return {};
}

Error copyDir(const std::string& src, const std::string& dst) {
  if (Error err = mkdirAll(dst, 0755); !err.ok()) return err;
  struct stat st {};
  if (::stat(dst.c_str(), &st) != 0) return sysError("stat", dst, errno);
  return copyTree(src, dst, FileID{st.st_dev, st.st_ino});
}

Error copyFile(const std::string& src, const std::string& dst, mode_t mode) {
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer. The fstat below then checks
  // the file actually opened, which may differ from the one copyTree looked at.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return sysError("open", src, errno);
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return Error::make("open " + src + ": not a regular file");
  }
  std::string parent = dst;
  size_t slash = parent.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = mkdirAll(parent.substr(0, slash), 0755); !err.ok()) {
      ::close(in);
      return err;
    }
  }
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  int out = ::open(dst.c_str(), flags, mode & 0777);
  if (out < 0 && errno == ELOOP) {
    // A symbolic link stands where the file goes: replace the link, never
    // write through it.
    if (::unlink(dst.c_str()) == 0) out = ::open(dst.c_str(), flags, mode & 0777);
  }
  if (out < 0) {
    int e = errno;
    ::close(in);
    return sysError("open", dst, e);
  }
  Error err;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = sysError("read", src, errno);
      break;
    }
    if (n == 0) break;
    const char* p = buf;
    while (n > 0) {
      // write may take fewer bytes than offered: of 65536 bytes it may take 40000, and the next
      // round offers the other 25536.
      ssize_t w = ::write(out, p, static_cast<size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = sysError("write", dst, errno);
        break;
      }
      p += w;
      n -= w;
    }
    if (!err.ok()) break;
  }
  ::close(in);
  // close can report a write error that came late; it is kept only when nothing failed before it.
  if (::close(out) != 0 && err.ok()) err = sysError("close", dst, errno);
  return err;
}

}  // namespace qv
