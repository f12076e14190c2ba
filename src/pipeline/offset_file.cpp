#include "pipeline/offset_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "base/line_reader.h"
#include "base/strings.h"

namespace qv {

namespace {

// Creates `dir` and its missing parents with 0755.
void makeDirs(const std::string& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return;
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) makeDirs(dir.substr(0, slash));
  ::mkdir(dir.c_str(), 0755);
}

std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Opens a state file for writing without ever blocking: whatever sits at the
// path (a FIFO, a device) other than a regular file is refused with EINVAL
// (a FIFO without a reader with ENXIO). The descriptor, or -1 with errno set.
int openStateFile(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Writes `text` at the start of the file; the file is cut to its length
// unless it held `previous` bytes or fewer (npos: unknown). 0 or the errno.
int writeAt(int fd, std::string_view text, size_t previous) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  if (previous != std::string::npos && previous <= text.size()) return 0;
  return ::ftruncate(fd, static_cast<off_t>(text.size())) == 0 ? 0 : errno;
}

// Reads at most `limit` bytes of `path`; nullopt when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > limit) break;
  }
  ::close(fd);
  return text;
}

}  // namespace

std::optional<int64_t> readOffset(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = readSmallFile(path, 4096);  // no offset is this long
  if (!text) return std::nullopt;
  auto v = parseInt64(trimSpace(*text));
  if (!v || *v < 0) return std::nullopt;
  return v;
}

int64_t loadOffset(const std::string& path) { return readOffset(path).value_or(0); }

void saveOffset(const std::string& path, int64_t offset) {
  if (path.empty()) return;
  OffsetFile f(path);
  (void)f.save(offset);
}

OffsetFile::OffsetFile(std::string path) : path_(std::move(path)) {}

OffsetFile::~OffsetFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error OffsetFile::save(int64_t offset) {
  if (path_.empty()) return {};
  char buf[24];
  char* end = std::to_chars(buf, buf + sizeof buf - 1, offset).ptr;
  *end++ = '\n';
  const std::string_view text(buf, static_cast<size_t>(end - buf));
  Error err;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0) {
      makeDirs(parentDir(path_));
      fd_ = openStateFile(path_, 0);
      if (fd_ < 0) return fileError("open", path_, errno);
      written_ = std::string::npos;
    }
    // Offsets mostly grow, so the text mostly overwrites a shorter or equal
    // one in place and the file needs no cut.
    const int failure = writeAt(fd_, text, written_);
    if (failure == 0) {
      written_ = text.size();
      return {};
    }
    err = fileError("write", path_, failure);
    // The descriptor may have gone bad; reopen once.
    ::close(fd_);
    fd_ = -1;
  }
  return err;
}

bool OffsetFile::stillAtPath() {
  if (fd_ < 0) return true;
  struct stat held {}, named {};
  if (::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino)
    return true;
  ::close(fd_);
  fd_ = -1;
  written_ = std::string::npos;
  return false;
}

std::string markPathFor(const std::string& offsetPath) {
  if (offsetPath.empty()) return "";
  return offsetPath + ".id";
}

std::optional<FileMark> loadMark(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = readSmallFile(path, 512);
  if (!text || text->size() > 512) return std::nullopt;
  return parseMark(*text);
}

Error saveMark(const std::string& path, const FileMark& m) {
  if (path.empty()) return {};
  makeDirs(parentDir(path));
  const std::string tmp = path + ".tmp";
  const std::string text = formatMark(m);
  int fd = openStateFile(tmp, O_TRUNC);
  if (fd < 0) return fileError("open", tmp, errno);
  const int failure = writeAt(fd, text, 0);
  if (::close(fd) != 0 && failure == 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fileError("write", tmp, err);
  }
  if (failure != 0) {
    ::unlink(tmp.c_str());
    return fileError("write", tmp, failure);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fileError("rename", tmp, err);
  }
  return {};
}

}  // namespace qv
