// Following a log across rotations, truncations, restarts, failed saves and
// pauses: every line written is handled exactly once.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/line_reader.h"
#include "pipeline/log_files.h"
#include "pipeline/tailer.h"
#include "tail_sink.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using qv::testing::readFile;
using qv::testing::Sink;
using qv::testing::TempDir;
using qv::testing::writeFile;


// A writer as nginx is one: it keeps its log open for appending across
// renames until told to reopen the path. Every line it writes is numbered
// and kept.
class Writer {
 public:
  explicit Writer(std::string path) : path_(std::move(path)) { reopen(); }
  ~Writer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends `n` whole lines to the file held.
  void lines(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      std::string line = "{\"n\":" + std::to_string(next_++) + "}";
      out += line + "\n";
      written_.push_back(std::move(line));
    }
    put(out);
  }
  // Appends bytes as they are; `whole` is the line they end, if any.
  void raw(std::string_view bytes, std::string whole = "") {
    put(bytes);
    if (!whole.empty()) written_.push_back(std::move(whole));
  }
  // Closes the file held and opens the path, creating it when missing.
  void reopen() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd_, 0) << path_;
  }
  // Every line written so far, in order.
  const std::vector<std::string>& written() const { return written_; }

 private:
  void put(std::string_view bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  std::string path_;
  int fd_ = -1;
  int next_ = 0;
  std::vector<std::string> written_;
};

// Every line of `want` handled once, no other line handled, in any order
// between files.
void expectEachOnce(std::vector<std::string> handled, std::vector<std::string> want) {
  std::sort(handled.begin(), handled.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(handled, want);
}

// `all` without the lines of `gone`.
std::vector<std::string> without(const std::vector<std::string>& all, const std::vector<std::string>& gone) {
  std::vector<std::string> out;
  for (const auto& l : all) {
    if (std::find(gone.begin(), gone.end(), l) == gone.end()) out.push_back(l);
  }
  return out;
}

FileID idOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return fileIdOf(st);
}

int64_t sizeOf(const std::string& path) { return static_cast<int64_t>(fs::file_size(path)); }

// Descriptors of this process open on file `id`.
int heldCount(FileID id) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (struct dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    struct stat st {};
    if (end == e->d_name || *end != '\0' || ::fstat(static_cast<int>(fd), &st) != 0) continue;
    if (fileIdOf(st) == id) ++n;
  }
  ::closedir(d);
  return n;
}

// Sets a file's change time `seconds` into the past.
void ageFile(const std::string& path, int seconds) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(TailerRotation, RenameReadsTheOldFileToItsEndThenTheNewOne) {
  struct Case {
    const char* name;
    bool created;    // the rotation creates the new file (else the writer's reopen does)
    int beforePoll;  // lines written to the old file between the rename and the next poll
    int afterPoll;   // and after that poll, before the writer reopens
  };
  const Case cases[] = {
      {"created, old file written before the poll", true, 3, 0},
      {"created, old file written after one poll", true, 0, 3},
      {"created, old file written before and after", true, 2, 2},
      {"created by the reopen", false, 2, 2},
      {"nothing written after the rename", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = dir.str("access.log"), off = dir.str("state/access.offset");
    Writer w(log);
    Sink sink;
    Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
    w.lines(3);
    t.poll();
    const FileID old = idOf(log);
    fs::rename(log, log + ".1");
    w.lines(c.beforePoll);
    if (c.created) writeFile(log, "");
    t.poll();
    EXPECT_EQ(heldCount(old), 2);  // the writer's and the tailer's, kept for the writer's late lines
    w.lines(c.afterPoll);
    w.reopen();
    w.lines(4);
    for (int i = 0; i < 3; ++i) t.poll();
    expectEachOnce(sink.lines, w.written());
    EXPECT_TRUE(sink.errors.empty());
    EXPECT_EQ(heldCount(old), 0);
    EXPECT_EQ(t.figures().rotations, 1u);
    EXPECT_EQ(t.figures().bytesRead, static_cast<uint64_t>(sizeOf(log + ".1") + sizeOf(log)));
    EXPECT_EQ(t.figures().lagBytes, 0);
    EXPECT_EQ(loadOffset(off), sizeOf(log));
    EXPECT_EQ(loadMark(markPathFor(off))->id, idOf(log));
  }
}

TEST(TailerRotation, RotatedTwiceWithinOnePollReadsTheMiddleFileToo) {
  TempDir dir;
  const std::string log = dir.str("access.log"), off = dir.str("access.offset");
  // Files that are no rotated copy of this log, or not to be read again.
  writeFile(dir.str("access.log.3"), "{\"old\":1}\n");
  ageFile(dir.str("access.log.3"), 3600);
  writeFile(dir.str("access.log.4.gz"), "{\"compressed\":1}\n");
  writeFile(dir.str("access.log_debug"), "{\"other log\":1}\n");
  writeFile(dir.str("access.log.bak"), "{\"backup\":1}\n");
  Writer w(log);
  Sink sink;
  Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
  w.lines(3);
  t.poll();
  fs::rename(log, log + ".1");
  w.lines(2);  // still into the renamed file
  w.reopen();
  w.lines(3);
  fs::rename(log + ".1", log + ".2");
  fs::rename(log, log + ".1");
  w.lines(1);
  w.reopen();
  w.lines(2);
  for (int i = 0; i < 3; ++i) t.poll();
  expectEachOnce(sink.lines, w.written());
  EXPECT_TRUE(sink.errors.empty());
  EXPECT_EQ(t.figures().rotations, 1u);
  EXPECT_EQ(heldCount(idOf(log + ".1")), 0);
  EXPECT_EQ(heldCount(idOf(log + ".2")), 0);
}

TEST(TailerRotation, LateLinesOfAClosedRotatedFileAreReadAtTheNextRotation) {
  TempDir dir;
  const std::string log = dir.str("access.log"), off = dir.str("access.offset");
  Writer w(log);
  Sink sink;
  Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
  w.lines(2);
  t.poll();
  fs::rename(log, log + ".1");
  writeFile(log, "");
  for (int i = 0; i < 3; ++i) t.poll();
  EXPECT_EQ(heldCount(idOf(log + ".1")), 1);  // only the writer's
  w.lines(2);  // a writer that never reopened
  fs::rename(log + ".1", log + ".2");
  fs::rename(log, log + ".1");
  w.reopen();
  w.lines(1);
  for (int i = 0; i < 3; ++i) t.poll();
  expectEachOnce(sink.lines, w.written());
  EXPECT_TRUE(sink.errors.empty());
}

TEST(TailerRotation, IncompleteLastLineOfADrainedFileIsReportedOnce) {
  TempDir dir;
  const std::string log = dir.str("access.log"), off = dir.str("access.offset");
  Writer w(log);
  Sink sink;
  Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
  w.lines(1);
  w.raw("{\"cut short");
  t.poll();
  fs::rename(log, log + ".1");
  w.reopen();
  w.lines(1);
  for (int i = 0; i < 4; ++i) t.poll();
  expectEachOnce(sink.lines, w.written());
  EXPECT_EQ(sink.errors, std::vector<std::string>{"incomplete last line in " + log});
}

TEST(TailerRotation, CopyTruncateReadsTheLinesWrittenBeforeTheCopyFromTheCopy) {
  struct Case {
    const char* name;
    int afterCut;        // lines written to the cut file before the next poll
    bool compressed;     // the copy is compressed at once: never read
    bool halfLine;       // a line half written at the last poll, finished before the copy
  };
  const Case cases[] = {
      {"cut file shorter than the old offset", 1, false, false},
      {"cut file already longer than the old offset", 40, false, false},
      {"cut file still empty", 0, false, false},
      {"a line half written at the last poll", 2, false, true},
      {"copy compressed: the lines before the copy are gone", 2, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = dir.str("access.log"), off = dir.str("access.offset");
    Writer w(log);
    Sink sink;
    Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
    w.lines(5);
    if (c.halfLine) w.raw("{\"half");
    t.poll();
    if (c.halfLine) w.raw("\":1}\n", "{\"half\":1}");
    const size_t before = w.written().size();
    w.lines(3);  // between the last poll and the copy
    const std::vector<std::string> betweenPollAndCopy(w.written().begin() + static_cast<long>(before),
                                                      w.written().end());
    fs::copy_file(log, log + (c.compressed ? ".1.gz" : ".1"));
    qv::testing::truncateFile(log, 0);
    w.lines(c.afterCut);
    t.poll();
    t.poll();
    if (c.compressed) {
      expectEachOnce(sink.lines, without(w.written(), betweenPollAndCopy));
      EXPECT_EQ(t.figures().truncationsUnread, 1u);
    } else {
      expectEachOnce(sink.lines, w.written());
      EXPECT_EQ(t.figures().truncationsUnread, 0u);
    }
    EXPECT_TRUE(sink.errors.empty());
    EXPECT_EQ(t.figures().truncations, 1u);
    EXPECT_EQ(t.figures().rotations, 0u);
    EXPECT_EQ(loadOffset(off), sizeOf(log));
    // The copy is not held open.
    if (!c.compressed) {
      EXPECT_EQ(heldCount(idOf(log + ".1")), 0);
    }
  }
}

// Copied and cut twice between two polls (logrotate's copytruncate run
// twice quickly): the first copy holds the rest of the file the tailer read,
// the second what was written between the two cuts; both are read, each
// line once.
TEST(TailerRotation, CopyTruncateTwiceWithinOnePollReadsBothCopies) {
  TempDir dir;
  const std::string log = dir.str("access.log"), off = dir.str("access.offset");
  Writer w(log);
  Sink sink;
  Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
  w.lines(5);
  t.poll();
  w.lines(3);
  fs::copy_file(log, log + ".2");
  qv::testing::truncateFile(log, 0);
  w.lines(4);
  fs::copy_file(log, log + ".1");
  qv::testing::truncateFile(log, 0);
  w.lines(2);
  t.poll();
  t.poll();
  expectEachOnce(sink.lines, w.written());
  EXPECT_TRUE(sink.errors.empty());
  EXPECT_EQ(t.figures().truncations, 1u);
  EXPECT_EQ(t.figures().truncationsUnread, 0u);
  // A later poll reads neither copy again.
  w.lines(1);
  t.poll();
  expectEachOnce(sink.lines, w.written());
}

TEST(TailerRotation, FileReplacedWhileStoppedIsReadFromItsStartAfterTheOldOnesRest) {
  enum class Change { Grew, Renamed, RenamedAndRemoved, CopyTruncated, CutLonger, CutShorter };
  struct Case {
    const char* name;
    Change change;
  };
  const Case cases[] = {
      {"same file grew", Change::Grew},
      {"renamed, a new file made", Change::Renamed},
      {"renamed and removed, a new file made", Change::RenamedAndRemoved},
      {"copied and cut", Change::CopyTruncated},
      {"cut, then longer than the offset", Change::CutLonger},
      {"cut, then shorter than the offset", Change::CutShorter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = dir.str("access.log"), off = dir.str("state/access.offset");
    Writer w(log);
    Sink sink;
    {
      Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
      w.lines(4);
      t.poll();
    }
    const size_t before = w.written().size();
    w.lines(2);  // while stopped, into the file the offset belongs to
    const std::vector<std::string> whileStopped(w.written().begin() + static_cast<long>(before), w.written().end());
    std::vector<std::string> gone;
    switch (c.change) {
      case Change::Grew:
        break;
      case Change::Renamed:
        fs::rename(log, log + ".1");
        w.reopen();
        break;
      case Change::RenamedAndRemoved:
        fs::rename(log, log + ".1");
        fs::remove(log + ".1");
        gone = whileStopped;
        w.reopen();
        break;
      case Change::CopyTruncated:
        fs::copy_file(log, log + ".1");
        qv::testing::truncateFile(log, 0);
        break;
      case Change::CutLonger:
      case Change::CutShorter:
        qv::testing::truncateFile(log, 0);
        gone = whileStopped;
        break;
    }
    w.lines(c.change == Change::CutLonger ? 30 : 1);
    Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
    for (int i = 0; i < 3; ++i) t.poll();
    expectEachOnce(sink.lines, without(w.written(), gone));
    EXPECT_TRUE(sink.errors.empty());
    EXPECT_EQ(loadOffset(off), sizeOf(log));
    EXPECT_EQ(loadMark(markPathFor(off))->id, idOf(log));
  }
}

TEST(TailerRotation, OffsetWithoutAnIdentityFileIsKeptUnlessPastTheEnd) {
  const std::string content = "one\ntwo\nthree\n";  // 14 bytes
  struct Case {
    const char* stored;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"4\n", {"two", "three"}},
      {"13\n", {}},                       // the last newline only
      {"14\n", {}},                       // the end
      {"15\n", {"one", "two", "three"}},  // past the end: another file
      {"0\n", {}},                        // no position: a first start, at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    TempDir dir;
    const std::string log = dir.str("access.log"), off = dir.str("access.offset");
    writeFile(log, content);
    writeFile(off, c.stored);
    Sink sink;
    Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
    t.poll();
    EXPECT_EQ(sink.lines, c.want);
    EXPECT_EQ(loadOffset(off), 14);
    // From now on the offset is kept with the file it belongs to.
    auto mark = loadMark(markPathFor(off));
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(mark->id, idOf(log));
    EXPECT_EQ(mark->headLen, content.size());
  }
}

TEST(TailerRotation, IdentityFileFollowsTheFileAndItsFirstBytesOnly) {
  TempDir dir;
  const std::string log = dir.str("access.log"), off = dir.str("access.offset");
  const std::string markPath = markPathFor(off);
  Writer w(log);
  Sink sink;
  Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
  EXPECT_EQ(readFile(markPath), formatMark(markOf(idOf(log), "")));
  w.lines(3);
  t.poll();
  EXPECT_EQ(readFile(markPath), formatMark(markOf(idOf(log), readFile(log))));
  // The first bytes grow up to kHeadBytes, then the file is not written again.
  while (sizeOf(log) <= static_cast<int64_t>(kHeadBytes)) w.lines(50);
  t.poll();
  EXPECT_EQ(readFile(markPath), formatMark(markOf(idOf(log), readFile(log).substr(0, kHeadBytes))));
  const FileID written = idOf(markPath);  // each write replaces the file
  w.lines(100);
  t.poll();
  EXPECT_EQ(idOf(markPath), written);
  expectEachOnce(sink.lines, w.written());
}

// Makes saving into `stateDir` fail: a directory without write permission,
// or, for a user whom permissions do not stop, directories where the
// identity file (and with `offsetToo` the offset file) belongs. An offset
// file already open is still written either way. `undo` makes saving work
// again.
struct BrokenSaves {
  std::string stateDir, offsetPath;
  void breakIt(bool offsetToo) const {
    if (::geteuid() == 0) {
      std::vector<std::string> paths{markPathFor(offsetPath)};
      if (offsetToo) paths.push_back(offsetPath);
      for (const auto& p : paths) {
        fs::remove(p);
        fs::create_directories(p + "/in-the-way");
      }
    } else {
      fs::permissions(stateDir, fs::perms::owner_read | fs::perms::owner_exec);
    }
  }
  void undo() const {
    if (::geteuid() == 0) {
      if (fs::is_directory(offsetPath)) fs::remove_all(offsetPath);
      fs::remove_all(markPathFor(offsetPath));
    } else {
      fs::permissions(stateDir, fs::perms::owner_all);
    }
  }
};

TEST(TailerRotation, FailedSavesAreReportedOnceAndTheirEndToo) {
  struct Case {
    const char* name;
    bool fromTheStart;  // else saving fails at a rotation
    bool withHandler;   // else the error handler hears of the failure
  };
  const Case cases[] = {
      {"from the start, status handler", true, true},
      {"at a rotation, status handler", false, true},
      {"at a rotation, error handler", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = dir.str("access.log"), state = dir.str("state");
    const std::string off = state + "/access.offset";
    fs::create_directories(state);
    BrokenSaves broken{state, off};
    Writer w(log);
    Sink sink;
    std::vector<Error> news;
    if (c.fromTheStart) broken.breakIt(true);
    Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
    if (c.withHandler) t.onSaveStatus([&](const Error& e) { news.push_back(e); });
    w.lines(3);
    t.poll();
    if (!c.fromTheStart) {
      broken.breakIt(false);
      fs::rename(log, log + ".1");
      w.reopen();
      w.lines(3);
    }
    for (int i = 0; i < 3; ++i) {
      w.lines(2);
      t.poll();
    }
    const std::string failed = "read position of " + log + " not saved: ";
    if (c.withHandler) {
      ASSERT_EQ(news.size(), 1u);
      EXPECT_EQ(news[0].message().rfind(failed, 0), 0u) << news[0].message();
      EXPECT_TRUE(sink.errors.empty());
    } else {
      ASSERT_EQ(sink.errors.size(), 1u);
      EXPECT_EQ(sink.errors[0].rfind(failed, 0), 0u) << sink.errors[0];
    }
    broken.undo();
    w.lines(1);
    t.poll();
    t.poll();
    if (c.withHandler) {
      ASSERT_EQ(news.size(), 2u);
      EXPECT_TRUE(news[1].ok());
    } else {
      EXPECT_EQ(sink.errors.size(), 1u);
    }
    expectEachOnce(sink.lines, w.written());
    EXPECT_EQ(loadOffset(off), sizeOf(log));
    EXPECT_EQ(loadMark(markPathFor(off))->id, idOf(log));
  }
}

TEST(TailerRotation, OffsetFileRemovedOrReplacedWhileFollowingIsWrittenAgain) {
  struct Case {
    const char* name;
    bool directoryInTheWay;  // else the next poll saves again at once
    void (*change)(const std::string& state, const std::string& off);
  };
  const Case cases[] = {
      {"offset file removed", false, [](const std::string&, const std::string& off) { fs::remove(off); }},
      {"both files removed", false,
       [](const std::string&, const std::string& off) {
         fs::remove(off);
         fs::remove(markPathFor(off));
       }},
      {"state directory removed", false, [](const std::string& state, const std::string&) { fs::remove_all(state); }},
      {"offset file replaced by another", false,
       [](const std::string&, const std::string& off) {
         writeFile(off + ".new", "0\n");
         fs::rename(off + ".new", off);
       }},
      {"directory in its place", true,
       [](const std::string&, const std::string& off) {
         fs::remove(off);
         fs::create_directories(off + "/in-the-way");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = dir.str("access.log"), state = dir.str("state");
    const std::string off = state + "/access.offset";
    Writer w(log);
    Sink sink;
    std::vector<Error> news;
    Tailer t(log, off, true, sink.lineHandler(), sink.errorHandler());
    t.onSaveStatus([&](const Error& e) { news.push_back(e); });
    w.lines(3);
    t.poll();
    ASSERT_EQ(loadOffset(off), sizeOf(log));
    c.change(state, off);
    // No line in this poll: the position is written again all the same.
    t.poll();
    if (c.directoryInTheWay) {
      ASSERT_EQ(news.size(), 1u);
      EXPECT_EQ(news[0].message().rfind("read position of " + log + " not saved: ", 0), 0u) << news[0].message();
      w.lines(2);
      t.poll();  // lines are still read
      EXPECT_EQ(news.size(), 1u);
      fs::remove_all(off);
      t.poll();
      ASSERT_EQ(news.size(), 2u);
      EXPECT_TRUE(news[1].ok());
    } else {
      EXPECT_TRUE(news.empty());
    }
    EXPECT_EQ(loadOffset(off), sizeOf(log));
    ASSERT_TRUE(loadMark(markPathFor(off)).has_value());
    EXPECT_EQ(loadMark(markPathFor(off))->id, idOf(log));
    // Later saves go to the file at the path, which a restart reads.
    w.lines(2);
    t.poll();
    EXPECT_EQ(loadOffset(off), sizeOf(log));
    expectEachOnce(sink.lines, w.written());
    EXPECT_TRUE(sink.errors.empty());
  }
}

TEST(TailerRotation, FifoIsReportedOnceAndNeverWaitedOn) {
  TempDir dir;
  const std::string log = dir.str("access.log"), off = dir.str("access.offset");
  ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
  Sink sink;
  Tailer t(log, off, true, sink.lineHandler(), sink.errorHandler());
  for (int i = 0; i < 3; ++i) t.poll();
  const std::string notRegular = "open " + log + ": not a regular file (FIFO)";
  EXPECT_EQ(sink.errors, std::vector<std::string>{notRegular});
  fs::remove(log);
  {
    Writer w(log);
    w.lines(3);
    t.poll();
    t.poll();
    expectEachOnce(sink.lines, w.written());
    EXPECT_EQ(sink.errors.size(), 1u);
    // Another FIFO in its place: the file held is read to its end first.
    fs::remove(log);
    w.lines(1);
    ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
    for (int i = 0; i < 3; ++i) t.poll();
    expectEachOnce(sink.lines, w.written());
  }
  EXPECT_EQ(sink.errors, (std::vector<std::string>{notRegular, notRegular}));
}

TEST(TailerPause, ReplayPositionIsWhereEachTailerContinues) {
  struct Case {
    const char* name;
    bool rotatedDuringThePause;  // the replay reads the new file; the tailer holds the old one
  };
  const Case cases[] = {{"same file", false}, {"rotated during the pause", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = dir.str("access.log"), off = dir.str("access.offset");
    auto gate = std::make_shared<TailGate>();
    Writer w(log);
    Sink sink;
    Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
    t.pauseWith(gate);
    w.lines(3);
    t.poll();
    gate->pause();
    // A replay with a reset: what was handled before is counted again by the replay.
    const std::vector<std::string> beforePause = w.written();
    sink.lines.clear();
    w.lines(2);
    t.poll();
    EXPECT_TRUE(sink.lines.empty());
    EXPECT_EQ(t.figures().lagBytes, sizeOf(log) - t.offset());
    EXPECT_GT(t.figures().lagBytes, 0);
    std::vector<std::string> gone;
    if (c.rotatedDuringThePause) {
      fs::rename(log, log + ".1");
      w.reopen();
      w.lines(2);
      gone = beforePause;  // in the old file, which the replay does not read
    }
    // The replay reads the path's file to its end.
    std::string text = readFile(log);
    for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      sink.lines.push_back(text.substr(pos, nl - pos));
    }
    gate->resume({TailPosition{idOf(log), static_cast<int64_t>(text.size())}});
    w.lines(2);
    for (int i = 0; i < 3; ++i) t.poll();
    expectEachOnce(sink.lines, without(w.written(), gone));
    EXPECT_TRUE(sink.errors.empty());
    EXPECT_EQ(loadOffset(off), sizeOf(log));
  }
}

TEST(TailerPause, PauseWaitsForThePollInProgress) {
  TempDir dir;
  const std::string log = dir.str("access.log"), off = dir.str("access.offset");
  auto gate = std::make_shared<TailGate>();
  Writer w(log);
  std::vector<std::string> handled;
  std::atomic<bool> paused{false};
  std::thread pauser;
  bool pauseStarted = false;
  bool pausedDuringPoll = true;
  Tailer t(
      log, off, false,
      [&](std::string_view line) {
        handled.emplace_back(line);
        if (pauseStarted) return;
        pauseStarted = true;
        pauser = std::thread([&] {
          gate->pause();
          paused = true;
        });
        // Once the pause has begun no poll enters; this one is still inside.
        while (gate->enter()) {
          gate->leave();
          std::this_thread::yield();
        }
        pausedDuringPoll = paused.load();
      },
      nullptr);
  t.pauseWith(gate);
  w.lines(3);
  t.poll();
  pauser.join();
  EXPECT_FALSE(pausedDuringPoll);
  EXPECT_TRUE(paused.load());
  EXPECT_EQ(handled.size(), 3u);  // the poll in progress finished its lines
  w.lines(1);
  t.poll();
  EXPECT_EQ(handled.size(), 3u);
  gate->resume();  // no position handed over: the tailer keeps its own
  t.poll();
  expectEachOnce(handled, w.written());
}

}  // namespace
}  // namespace qv
