/*
 * Takes an flock that lasts as long as the FileLock and its descriptor. The id in the file only
 * feeds the error message, so one left by a dead process blocks nobody.
 */
#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/line_reader.h"
#include "base/strings.h"

namespace qv {

namespace {

// The process id the lock file names, or empty.
std::string holderOf(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  auto id = parseInt64(trimSpace(std::string_view(buf, static_cast<size_t>(n))));
  return id && *id > 0 ? std::to_string(*id) : "";
}

}  // namespace

FileLock::~FileLock() { ::close(fd_); }

Result<std::unique_ptr<FileLock>> FileLock::acquire(const std::string& path) {
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, and the lock with
  // it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return {nullptr, fileError("open", path, errno)};
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved first, since holderOf and close may overwrite errno.
    const int err = errno;
    if (err == EWOULDBLOCK) {
      std::string holder = holderOf(fd);
      ::close(fd);
      if (holder.empty()) return {nullptr, errorf("{} is locked by another process", path)};
      return {nullptr, errorf("{} is locked by another process (pid {})", path, holder)};
    }
    ::close(fd);
    return {nullptr, fileError("lock", path, err)};
  }
  // The file is emptied before the write, or 99 over an old 12345 would leave 45 on a second line.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The id is for operators only: a failed write leaves the lock in force.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return {std::unique_ptr<FileLock>(new FileLock(fd)), {}};
}

}  // namespace qv
