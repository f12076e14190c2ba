#include "pipeline/tailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

#include "base/line_reader.h"
#include "base/strings.h"
#include "base/worker.h"

namespace qv {

namespace {

constexpr size_t kTailReadBuffer = 64 * 1024;
// Polls a file is drained in at most once the path moved on; from its second
// poll on it is closed as soon as a poll finds nothing new in it.
constexpr int kDrainPolls = 5;
// Files drained at once at most; the oldest beyond are closed.
constexpr size_t kMaxDraining = 8;
// Rotated copies looked at in one look at the directory at most.
constexpr size_t kMaxCopies = 8;
// Closed files remembered with the offset reached.
constexpr size_t kSeenFiles = 16;
// File change times are coarser than the clock: copies changed this long
// before the last poll began still count as changed since.
constexpr time_t kChangeSlackSeconds = 1;

struct timespec realNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A piece of input without its line end.
std::string_view lineOf(std::string_view piece) {
  while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) piece.remove_suffix(1);
  return piece;
}

size_t headLength(int64_t size) { return static_cast<size_t>(std::min<int64_t>(size, kHeadBytes)); }

}  // namespace

Tailer::File::File(File&& o) noexcept
    : fd(std::exchange(o.fd, -1)),
      id(o.id),
      name(std::move(o.name)),
      offset(o.offset),
      saved(o.saved),
      pending(std::move(o.pending)),
      skipping(o.skipping),
      longLine(std::move(o.longLine)),
      head(std::move(o.head)),
      size(o.size),
      mtime(o.mtime),
      polls(o.polls),
      quiet(o.quiet) {}

Tailer::File& Tailer::File::operator=(File&& o) noexcept {
  if (this == &o) return *this;
  if (fd >= 0) ::close(fd);
  fd = std::exchange(o.fd, -1);
  id = o.id;
  name = std::move(o.name);
  offset = o.offset;
  saved = o.saved;
  pending = std::move(o.pending);
  skipping = o.skipping;
  longLine = std::move(o.longLine);
  head = std::move(o.head);
  size = o.size;
  mtime = o.mtime;
  polls = o.polls;
  quiet = o.quiet;
  return *this;
}

Tailer::File::~File() {
  if (fd >= 0) ::close(fd);
}

Tailer::Tailer(std::string logPath, std::string offsetPath, bool fromBeginning, LineHandler onLine,
               ErrorHandler onError, std::optional<TailPosition> startAt)
    : logPath_(std::move(logPath)),
      markPath_(markPathFor(offsetPath)),
      offsetFile_(offsetPath),
      onLine_(std::move(onLine)),
      onError_(std::move(onError)) {
  lastPollStart_ = realNow();
  start(fromBeginning, startAt);
}

Tailer::~Tailer() = default;

bool Tailer::openFile(const std::string& path, File& f, Error& err) {
  struct stat st {};
  auto opened = openRegular(path, st);
  if (!opened.ok()) {
    err = opened.error;
    return false;
  }
  File g;
  g.fd = opened.value;
  g.id = fileIdOf(st);
  g.name = path;
  g.size = static_cast<int64_t>(st.st_size);
  g.mtime = st.st_mtim;
  (void)readHead(g.fd, headLength(g.size), g.head);
  f = std::move(g);
  return true;
}

bool Tailer::findCopy(const std::function<bool(const RotatedFile& c, int fd)>& fits, File& f) const {
  auto copies = rotatedFiles(logPath_, {}, kMaxCopies);
  for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
    if (current_.open() && it->id == current_.id) continue;
    if (std::any_of(draining_.begin(), draining_.end(), [&](const File& d) { return d.id == it->id; })) continue;
    File g;
    Error err;
    if (!openFile(it->path, g, err) || g.id != it->id || !fits(*it, g.fd)) continue;
    f = std::move(g);
    return true;
  }
  return false;
}

void Tailer::start(bool fromBeginning, std::optional<TailPosition> startAt) {
  Error ignored;  // the first poll reports what is wrong with the path
  const bool present = openFile(logPath_, current_, ignored);
  if (present) {
    followed_ = true;
    lastPathId_ = current_.id;
  }
  auto startAtOffset = [&](int64_t offset) {
    current_.offset = current_.saved = offset;
    savePosition(offset);
    saveIdentity();
  };
  if (startAt && startAt->offset >= 0) {
    // Another file than the earlier pass read (or one now shorter than where
    // it stopped) is read from its start.
    if (present) {
      const bool same = current_.id == startAt->file && startAt->offset <= current_.size;
      startAtOffset(same ? startAt->offset : 0);
    }
    return;
  }
  // The identity counts only beside a valid offset.
  const std::optional<int64_t> storedOffset = readOffset(offsetFile_.path());
  const int64_t stored = storedOffset.value_or(0);
  const auto mark = storedOffset ? loadMark(markPath_) : std::nullopt;
  if (!mark) {
    // A first start, or an offset saved without the file's identity.
    if (!present) return;
    if (stored == 0) {
      startAtOffset(fromBeginning ? 0 : current_.size);
    } else {
      startAtOffset(stored <= current_.size ? stored : 0);
    }
    return;
  }
  followed_ = true;
  if (present && current_.id == mark->id && stored <= current_.size && startsWith(current_.fd, *mark)) {
    current_.offset = current_.saved = stored;
    savedOffset_ = stored;
    if (markOf(current_.id, current_.head) != *mark) saveIdentity();
    return;
  }
  // The file the offset belongs to is not what the path names now: it was
  // moved away, or cut or rewritten in place, while the agent was stopped.
  // Its rest is read from a rotated copy when one is found.
  File earlier;
  bool found = false;
  if (present && current_.id == mark->id) {
    figures_.truncations++;
    found = mark->headLen > 0 && findCopy(
                                     [&](const RotatedFile& c, int fd) {
                                       return c.size >= stored && startsWith(fd, *mark);
                                     },
                                     earlier);
    if (!found) figures_.truncationsUnread++;
  } else {
    figures_.rotations++;
    found = findCopy(
        [&](const RotatedFile& c, int fd) { return c.id == mark->id && c.size >= stored && startsWith(fd, *mark); },
        earlier);
  }
  if (found) {
    earlier.offset = earlier.saved = stored;
    draining_.push_back(std::move(earlier));
  }
  if (present) startAtOffset(0);
}

void Tailer::pauseWith(std::shared_ptr<TailGate> gate) {
  gate_ = std::move(gate);
  gateResumes_ = gate_ ? gate_->resumes() : 0;
}

void Tailer::reportError(const Error& err) const {
  if (onError_) onError_(err);
}

void Tailer::pathProblem(PathProblem p, const Error& err) {
  pathTroubled_ = true;
  if (problem_ && *problem_ == p) return;
  problem_ = std::move(p);
  reportError(err);
}

void Tailer::take(File& f, std::string_view piece, bool complete, bool followed) {
  if (f.skipping) {
    if (f.longLine) {
      f.longLine->more(complete ? lineOf(piece) : piece);
      if (complete) endLongLine(f);
    }
    if (complete) {
      f.skipping = false;
      f.saved = f.offset;
      if (followed) savePosition(f.offset);
    }
    return;
  }
  if (complete && f.pending.empty() && piece.size() <= kMaxLineBytes) {
    std::string_view line = lineOf(piece);
    if (!trimSpace(line).empty()) onLine_(line);
    f.saved = f.offset;
    if (followed) savePosition(f.offset);
    return;
  }
  if (f.pending.size() + piece.size() > kMaxLineBytes) {
    figures_.linesCut++;
    if (onLongLine_) {
      // The line's first bytes are kept (within the limit) for its taker;
      // the rest goes to it piece by piece and is not kept.
      const size_t room = kMaxLineBytes - f.pending.size();
      f.pending.append(piece.substr(0, room));
      f.longLine = onLongLine_();
      f.longLine->begin(f.pending);
      f.skipping = true;
      take(f, piece.substr(room), complete, followed);
      return;
    }
    // An incomplete line may not grow without bound: drop it and skip to its end.
    f.pending.clear();
    f.pending.shrink_to_fit();
    reportError(lineTooLongError(kMaxLineBytes));
    if (complete) {
      f.saved = f.offset;
      if (followed) savePosition(f.offset);
    } else {
      f.skipping = true;
    }
    return;
  }
  f.pending.append(piece);
  if (!complete) return;
  std::string_view line = lineOf(f.pending);
  if (!trimSpace(line).empty()) onLine_(line);
  f.pending.clear();
  if (f.pending.capacity() > kTailReadBuffer) f.pending.shrink_to_fit();
  f.saved = f.offset;
  if (followed) savePosition(f.offset);
}

void Tailer::endLongLine(File& f) {
  f.longLine->end(f.pending);
  f.longLine.reset();
  f.pending.clear();
  f.pending.shrink_to_fit();
}

void Tailer::poll() {
  if (!gate_ || gate_->enter()) {
    struct Leave {
      TailGate* gate;
      ~Leave() {
        if (gate) gate->leave();
      }
    } leave{gate_.get()};
    if (gate_) takeHandoff();
    readNew();
    handoff_.clear();
  } else {
    updateLag();
  }
  finishSaves();
  if (onPollEnd_) onPollEnd_();
}

void Tailer::takeHandoff() {
  const uint64_t resumes = gate_->resumes();
  if (resumes == gateResumes_) return;
  gateResumes_ = resumes;
  handoff_ = gate_->reached();
  auto apply = [&](File& f, bool followed) {
    for (const TailPosition& p : handoff_) {
      if (p.file != f.id) continue;
      f.offset = f.saved = std::max<int64_t>(p.offset, 0);
      f.pending.clear();
      f.skipping = false;
      f.longLine.reset();
      if (followed) savePosition(f.offset);
    }
  };
  if (current_.open()) apply(current_, true);
  for (File& d : draining_) apply(d, false);
}

void Tailer::readNew() {
  const struct timespec pollStart = realNow();
  pathTroubled_ = false;
  struct stat st {};
  bool regular = false;
  FileID pathId;
  if (::stat(logPath_.c_str(), &st) != 0) {
    // A missing log is waited for without a word.
    if (errno != ENOENT) {
      Error err = fileError("stat", logPath_, errno);
      pathProblem({FileID{}, err.message()}, err);
    }
  } else if (!S_ISREG(st.st_mode)) {
    Error err = notRegularError("open", logPath_, st.st_mode);
    pathProblem({fileIdOf(st), err.message()}, err);
  } else {
    regular = true;
    pathId = fileIdOf(st);
  }

  if (current_.open()) {
    if (regular && pathId == current_.id) {
      checkInPlace(st);
    } else {
      // The path moved on: the held file is read to its end before the next one.
      figures_.rotations++;
      current_.polls = 0;
      draining_.push_back(std::move(current_));
      current_ = File();
    }
  }
  if (!current_.open() && regular) openCurrent();
  const FileID nowId = current_.open() ? current_.id : FileID{};
  if (followed_ && nowId != lastPathId_) {
    struct timespec since = lastPollStart_;
    since.tv_sec -= kChangeSlackSeconds;
    addRotatedCopies(since);
  }
  lastPathId_ = nowId;
  if (current_.open()) followed_ = true;
  if (!pathTroubled_) problem_.reset();

  drain();
  // Read to its end, the followed file is behind by nothing.
  if (current_.open() && readFile(current_, true)) {
    figures_.lagBytes = 0;
  } else {
    updateLag();
  }
  lastPollStart_ = pollStart;
}

bool Tailer::openCurrent() {
  File f;
  Error err;
  if (!openFile(logPath_, f, err)) {
    pathProblem({FileID{}, err.message()}, err);
    return false;
  }
  // The path names a file being drained again (moved back): it is followed again.
  for (auto it = draining_.begin(); it != draining_.end(); ++it) {
    if (it->id != f.id) continue;
    current_ = std::move(*it);
    draining_.erase(it);
    current_.polls = 0;
    savePosition(current_.saved);
    saveIdentity();
    return true;
  }
  f.offset = f.saved = resumeAt(f);
  current_ = std::move(f);
  savePosition(current_.saved);
  saveIdentity();
  return true;
}

int64_t Tailer::resumeAt(const File& f) const {
  for (const TailPosition& p : handoff_) {
    if (p.file == f.id) return std::clamp<int64_t>(p.offset, 0, std::max<int64_t>(f.size, 0));
  }
  // A file read earlier, unless its inode now holds another file.
  for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
    if (it->id != f.id) continue;
    if (f.head.size() < it->head.size() || f.head.compare(0, it->head.size(), it->head) != 0) break;
    if (it->skipping || it->offset > f.size) break;
    return it->offset;
  }
  return 0;
}

void Tailer::checkInPlace(const struct stat& st) {
  File& f = current_;
  const auto size = static_cast<int64_t>(st.st_size);
  // Looked at again only when the file changed since the last look.
  if (size == f.size && sameTime(st.st_mtim, f.mtime)) return;
  f.size = size;
  f.mtime = st.st_mtim;
  bool cut = size < f.offset || size < static_cast<int64_t>(f.head.size());
  if (!cut) {
    std::string now;
    if (readHead(f.fd, headLength(size), now)) {
      if (now.size() < f.head.size() || now.compare(0, f.head.size(), f.head) != 0) {
        cut = true;  // rewritten in place, perhaps already past the offset
      } else if (now.size() > f.head.size()) {
        f.head = std::move(now);
        saveIdentity();
      }
    }
  }
  if (cut) truncated();
}

void Tailer::truncated() {
  File& f = current_;
  figures_.truncations++;
  if (f.offset > 0) {
    // A copy made just before the cut (copytruncate) holds the lines written
    // since the last poll after the old offset.
    File copy;
    const std::string_view head = f.head;
    const int64_t offset = f.offset;
    if (!head.empty() && findCopy([&](const RotatedFile& c, int fd) { return c.size >= offset && startsWith(fd, head); },
                                  copy)) {
      copy.offset = f.offset;
      copy.saved = f.saved;
      copy.pending = std::move(f.pending);
      copy.skipping = f.skipping;
      copy.longLine = std::move(f.longLine);
      readFile(copy, false);
      close(copy);
    } else {
      figures_.truncationsUnread++;
      if (!f.pending.empty() && !f.skipping) reportError(errorf("incomplete last line in {} dropped: the file was cut", f.name));
    }
  }
  // Cut twice within one poll: a later copy, never read, holds what was
  // written between the two cuts; it is read from its start.
  struct timespec since = lastPollStart_;
  since.tv_sec -= kChangeSlackSeconds;
  addRotatedCopies(since);
  f.offset = f.saved = 0;
  f.pending.clear();
  f.skipping = false;
  f.longLine.reset();
  (void)readHead(f.fd, headLength(f.size), f.head);
  savePosition(0);
  saveIdentity();
}

void Tailer::addRotatedCopies(struct timespec since) {
  for (const RotatedFile& c : rotatedFiles(logPath_, since, kMaxCopies)) {
    if (current_.open() && c.id == current_.id) continue;
    if (std::any_of(draining_.begin(), draining_.end(), [&](const File& d) { return d.id == c.id; })) continue;
    File f;
    Error err;
    if (!openFile(c.path, f, err) || f.id != c.id) continue;
    f.offset = f.saved = resumeAt(f);
    if (f.offset >= f.size) continue;  // read to its end already
    draining_.push_back(std::move(f));
  }
}

void Tailer::drain() {
  for (File& d : draining_) {
    const int64_t before = d.offset;
    readFile(d, false);
    d.polls++;
    d.quiet = d.offset == before;
  }
  for (auto it = draining_.begin(); it != draining_.end();) {
    if ((it->polls >= 2 && it->quiet) || it->polls >= kDrainPolls || draining_.size() > kMaxDraining) {
      close(*it);
      it = draining_.erase(it);
    } else {
      ++it;
    }
  }
}

void Tailer::close(File& f) {
  if ((!f.pending.empty() && !f.skipping) || f.longLine) reportError(errorf("incomplete last line in {}", f.name));
  f.longLine.reset();
  // An incomplete line is read again, whole, if the file is found grown later.
  Seen s{f.id, f.head, f.skipping ? f.offset : f.saved, f.skipping};
  if (seen_.size() >= kSeenFiles) seen_.erase(seen_.begin());
  seen_.push_back(std::move(s));
  ::close(f.fd);
  f.fd = -1;
}

bool Tailer::readFile(File& f, bool followed) {
  if (buf_.empty()) buf_.resize(kTailReadBuffer);
  for (;;) {
    ssize_t n = ::pread(f.fd, buf_.data(), buf_.size(), static_cast<off_t>(f.offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      reportError(fileError("read", f.name, errno));
      return false;
    }
    if (n == 0) return true;
    figures_.bytesRead += static_cast<uint64_t>(n);
    std::string_view chunk(buf_.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      size_t len = nl == std::string_view::npos ? chunk.size() : nl + 1;
      f.offset += static_cast<int64_t>(len);
      take(f, chunk.substr(0, len), nl != std::string_view::npos, followed);
      chunk.remove_prefix(len);
    }
  }
}

void Tailer::savePosition(int64_t offset) {
  savedOffset_ = offset;
  if (saveFailing_) {
    offsetDirty_ = true;  // retried at the poll's end
    return;
  }
  if (Error err = offsetFile_.save(offset); !err.ok()) {
    offsetDirty_ = true;
    noteSave(err);
  }
}

void Tailer::saveIdentity() {
  if (markPath_.empty() || !current_.open()) return;
  markDirty_ = true;
  if (saveFailing_) return;
  if (Error err = saveMark(markPath_, markOf(current_.id, current_.head)); !err.ok()) {
    noteSave(err);
  } else {
    markDirty_ = false;
  }
}

void Tailer::noteSave(const Error& err) {
  if (saveFailing_) return;
  saveFailing_ = true;
  saveNews_ = errorf("read position of {} not saved: {}", logPath_, err.message());
}

void Tailer::tellSaveStatus() {
  if (!saveNews_) return;
  Error news = std::move(*saveNews_);
  saveNews_.reset();
  if (onSaveStatus_) {
    onSaveStatus_(news);
  } else if (!news.ok()) {
    reportError(news);
  }
}

void Tailer::finishSaves() {
  // The offset file removed or replaced while held open (a state directory
  // cleaned, a directory put in its place): the position and the identity
  // are written to the path again, and a failure is reported like any other.
  if (!saveFailing_ && !offsetFile_.stillAtPath()) {
    savePosition(savedOffset_);
    saveIdentity();
  }
  tellSaveStatus();
  if (!saveFailing_) return;
  Error err;
  if (offsetDirty_) err = offsetFile_.save(savedOffset_);
  if (err.ok() && markDirty_ && current_.open()) err = saveMark(markPath_, markOf(current_.id, current_.head));
  if (!err.ok()) return;
  offsetDirty_ = markDirty_ = false;
  saveFailing_ = false;
  saveNews_ = Error();
  tellSaveStatus();
}

void Tailer::updateLag() {
  struct stat st {};
  if (!current_.open() || ::fstat(current_.fd, &st) != 0) {
    figures_.lagBytes = 0;
    return;
  }
  figures_.lagBytes = std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - current_.offset);
}

void tailJSONL(const std::stop_token& stop, const std::string& logPath, const std::string& offsetPath,
               bool fromBeginning, LineHandler onLine, ErrorHandler onError, std::optional<TailPosition> startAt,
               TailHooks hooks) {
  Tailer tailer(logPath, offsetPath, fromBeginning, std::move(onLine), std::move(onError), startAt);
  tailer.onPollEnd(std::move(hooks.onPollEnd));
  tailer.onSaveStatus(std::move(hooks.onSaveStatus));
  if (hooks.onLongLine) tailer.onLongLine(std::move(hooks.onLongLine));
  if (hooks.gate) tailer.pauseWith(std::move(hooks.gate));
  runEvery(std::chrono::seconds(1), stop, [&] {
    tailer.poll();
    if (hooks.onFigures) hooks.onFigures(tailer.figures());
  });
}

}  // namespace qv
