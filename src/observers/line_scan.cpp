#include "observers/line_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/line_reader.h"

namespace qv {

LineScan scanLines(const std::string& path, const std::function<void(std::string_view)>& onLine) {
  LineScan out;
  // O_NONBLOCK keeps the open of a FIFO without writer from hanging.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.openErrno = errno;
    out.error = fileError("open", path, errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.openErrno = errno;
    out.error = fileError("stat", path, errno);
    ::close(fd);
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    // Opening a directory works; reading it is what fails.
    out.opened = true;
    out.error = fileError("read", path, EISDIR);
    ::close(fd);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.openErrno = EINVAL;
    out.error = errorf("open {}: not a regular file", path);
    ::close(fd);
    return out;
  }
  // Back to blocking reads for the regular file.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  out.opened = true;
  LineReader reader(fd, path, kObserverMaxLine);
  std::string_view line;
  for (;;) {
    auto status = reader.next(line);
    if (status == LineReader::Status::Line) {
      onLine(line);
      continue;
    }
    if (status == LineReader::Status::Failed) out.error = reader.error();
    break;
  }
  ::close(fd);
  return out;
}

}  // namespace qv
