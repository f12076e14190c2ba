/*
 * Answers whether a log file is still the one seen before, and finds its rotated siblings. A
 * FileMark combines the file id with the length and SHA-256 of its first bytes; markOf makes it,
 * formatMark and parseMark carry it through text, and startsWith checks an open file against its
 * head. openRegular supplies descriptors for regular files only, and rotatedFiles lists candidates
 * by name, type and change time. The functions share no state.
 */
#include "pipeline/file_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/line_reader.h"
#include "base/sha256.h"
#include "base/strings.h"

namespace qv {

std::string_view fileKind(mode_t mode) {
  if (S_ISREG(mode)) return "regular file";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISLNK(mode)) return "symbolic link";
  return "unknown file type";
}

Error notRegularError(std::string_view op, std::string_view path, mode_t mode) {
  return errorf("{} {}: not a regular file ({})", op, path, fileKind(mode));
}

// On success the caller owns the descriptor and `st` describes the open file, not whatever the
// path named earlier. On failure the descriptor is -1 and nothing stays open.
Result<int> openRegular(const std::string& path, struct stat& st) {
  // Checked before opening too: opening a device may act on it.
  if (::stat(path.c_str(), &st) != 0) return {-1, fileError("open", path, errno)};
  if (!S_ISREG(st.st_mode)) return {-1, notRegularError("open", path, st.st_mode)};
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the path since the stat; O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {-1, fileError("open", path, errno)};
  // The path may have been replaced since the stat: the open file decides.
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    return {-1, fileError("open", path, err)};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return {-1, notRegularError("open", path, st.st_mode)};
  }
  // Once the file is known to be regular, the flag that only protected the open is removed.
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return {fd, {}};
}

// Uses pread, so the descriptor's read position does not move. A file shorter than `n` is no
// failure: `out` then holds just the bytes present. On a read error it is emptied.
bool readHead(int fd, size_t n, std::string& out) {
  out.resize(n);
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return false;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  out.resize(done);
  return true;
}

bool startsWith(int fd, std::string_view head) {
  std::string got;
  // A file shorter than `head` compares unequal; an empty `head` matches without a read.
  return readHead(fd, head.size(), got) && got == head;
}

FileMark markOf(FileID id, std::string_view head) {
  FileMark m;
  m.id = id;
  m.headLen = head.size();
  m.headSha = sha256(head);
  return m;
}

// Compares content only; the id in the mark is left to the caller. A length above kHeadBytes is
// refused before a buffer of that size is made.
bool startsWith(int fd, const FileMark& m) {
  if (m.headLen > kHeadBytes) return false;
  std::string got;
  return readHead(fd, m.headLen, got) && got.size() == m.headLen && sha256(got) == m.headSha;
}

std::string formatMark(const FileMark& m) {
  std::string hex;
  hex.reserve(2 * m.headSha.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t b : m.headSha) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xF]);
  }
  // Four fields separated by single spaces: device, inode, head length, digest in lower-case hex.
  // parseMark trims the line end again.
  return fmt::format("{} {} {} {}\n", m.id.dev, m.id.ino, m.headLen, hex);
}

std::optional<FileMark> parseMark(std::string_view text) {
  text = trimSpace(text);
  std::string_view fields[4];
  for (auto& f : fields) {
    if (text.empty()) return std::nullopt;
    auto sp = text.find(' ');
    f = text.substr(0, sp);
    text = sp == std::string_view::npos ? std::string_view() : text.substr(sp + 1);
  }
  // Text left after four fields means a fifth one, and the mark is refused.
  if (!text.empty()) return std::nullopt;
  auto dev = parseUint64(fields[0]);
  auto ino = parseUint64(fields[1]);
  auto len = parseUint64(fields[2]);
  if (!dev || !ino || !len || *ino == 0 || *len > kHeadBytes) return std::nullopt;
  FileMark m;
  m.id = FileID{*dev, *ino};
  m.headLen = *len;
  if (fields[3].size() != 2 * m.headSha.size()) return std::nullopt;
  // Accepts lower-case digits only, as formatMark writes them. The pair "a3" gives 10 and 3, and
  // so 10 * 16 + 3 = 163.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < m.headSha.size(); ++i) {
    const int hi = nibble(fields[3][2 * i]), lo = nibble(fields[3][2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    m.headSha[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return m;
}

bool isRotatedName(std::string_view name, std::string_view logName) {
  // At least a separator and one digit must follow the log's name. For "access.log", the names
  // "access.log.1" and "access.log-7" pass, while "access.log" itself, "access.log.old" and
  // "access.log.2.gz" do not.
  if (name.size() < logName.size() + 2 || name.substr(0, logName.size()) != logName) return false;
  const char sep = name[logName.size()], first = name[logName.size() + 1];
  if (sep != '.' && sep != '-' && sep != '_') return false;
  if (first < '0' || first > '9') return false;
  for (std::string_view ext : {".gz", ".bz2", ".xz", ".zst", ".lz4", ".zip", ".z", ".Z"}) {
    if (name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext) return false;
  }
  return true;
}

// Returns at most `max` files, oldest change first. A directory that cannot be opened gives an
// empty list.
std::vector<RotatedFile> rotatedFiles(const std::string& logPath, struct timespec since, size_t max) {
  std::vector<RotatedFile> out;
  if (max == 0) return out;
  const auto slash = logPath.find_last_of('/');
  // A bare file name is looked up in the current directory, and "/access.log" in the root, where
  // cutting at the slash would leave an empty path.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : logPath.substr(0, slash);
  const std::string_view logName =
      slash == std::string::npos ? std::string_view(logPath) : std::string_view(logPath).substr(slash + 1);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  auto older = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
  };
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!isRotatedName(name, logName)) continue;
    RotatedFile f;
    f.path = dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
    struct stat st {};
    // Links are not followed, so a link with a rotated name is left out, as is a file that
    // vanished since the listing.
    if (::lstat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file changed exactly at `since` is kept.
    if (older(st.st_mtim, since)) continue;
    f.id = fileIdOf(st);
    f.size = static_cast<int64_t>(st.st_size);
    f.mtime = st.st_mtim;
    out.push_back(std::move(f));
    // Only the most recently changed are kept.
    std::sort(out.begin(), out.end(), [&](const RotatedFile& a, const RotatedFile& b) { return older(a.mtime, b.mtime); });
    // The list is sorted at this point, so the first element is the oldest. Dropping it at once
    // keeps the list from growing past `max` + 1 in a large directory.
    if (out.size() > max) out.erase(out.begin());
  }
  ::closedir(d);
  return out;
}

}  // namespace qv
