/*
 * Exercises the stored read offset and the tailer that uses it, against real files in a fresh
 * temporary directory. The offset tests save and load small text files and check what is left on
 * disk. In most tailer tests a Tailer is built on a log and poll() is called by hand, while a Sink
 * collects the lines and errors passed to its handlers and the offset file shows how far reading
 * has got. The moment of construction matters: text already in the log may be skipped, text
 * appended later must be delivered.
 */
#include "pipeline/tailer.h"
#include "tail_sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/line_reader.h"
#include "base/strings.h"
#include "pipeline/log_files.h"

namespace qv {
namespace {

using qv::testing::appendFile;
using qv::testing::readFile;
using qv::testing::Sink;
using qv::testing::TempDir;
using qv::testing::writeFile;


TEST(Offset, LoadTreatsAnythingButANonNegativeIntegerAsZero) {
  TempDir dir;
  struct Case {
    const char* content;
    int64_t want;
  };
  // Blanks and line ends around the number are accepted, anything else beside the digits is not.
  // 99999999999999999999 does not fit in 64 bits and gives 0 instead of a clamped value, while
  // 9223372036854775807, the largest int64_t, still loads, even without a newline.
  const Case cases[] = {
      {"12345\n", 12345}, {"  77 \r\n", 77},  {"0\n", 0},   {"-5\n", 0},
      {"abc\n", 0},       {"12abc\n", 0},     {"", 0},      {"\n", 0},
      {"1.5\n", 0},       {"99999999999999999999\n", 0},   {"9223372036854775807", 9223372036854775807LL},
  };
  for (const auto& c : cases) {
    writeFile(dir.str("o"), c.content);
    EXPECT_EQ(loadOffset(dir.str("o")), c.want) << quote(c.content);
  }
  EXPECT_EQ(loadOffset(dir.str("missing")), 0);
  EXPECT_EQ(loadOffset(""), 0);
  EXPECT_EQ(loadOffset(dir.str()), 0);  // a directory cannot be read as an offset
}

TEST(Offset, SaveCreatesDirectoriesAndRewritesWholeContent) {
  TempDir dir;
  std::string p = dir.str("a/b/access.offset");
  saveOffset(p, 123456789);
  EXPECT_EQ(readFile(p), "123456789\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. It belongs
  // to the whole process, and files created in between would get wider permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // A umask of 022 leaves 0644 as it is, while 077 gives 0600; the test passes under either.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  ASSERT_EQ(::stat(dir.str("a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  saveOffset(p, 7);  // shorter text: no digits of the old value may remain
  EXPECT_EQ(readFile(p), "7\n");
  EXPECT_EQ(loadOffset(p), 7);
  saveOffset("", 5);  // nothing happens, no crash
}

TEST(Offset, OpenOffsetFileRewritesInPlace) {
  TempDir dir;
  std::string p = dir.str("state/audit.offset");
  OffsetFile f(p);
  // One open file takes all the values, and their lengths go up and down. Writing 1 over 123456
  // without cutting the file would leave "1\n3456\n".
  for (int64_t v : {0LL, 5LL, 123456LL, 1LL, 1000000000000LL, 42LL}) {
    f.save(v);
    EXPECT_EQ(readFile(p), std::to_string(v) + "\n");
  }
  // A longer text found in the file when it is opened is cut on the first save.
  writeFile(dir.str("state/old.offset"), "123456789012\n");
  OffsetFile old(dir.str("state/old.offset"));
  // The old text has 13 bytes and the new one 3, so ten stale bytes would stay behind if the file
  // were not cut. The object has saved nothing yet and must allow for the length it finds.
  old.save(77);
  EXPECT_EQ(readFile(dir.str("state/old.offset")), "77\n");
  old.save(78);
  EXPECT_EQ(readFile(dir.str("state/old.offset")), "78\n");
  // A file removed under the tailer is not recreated by save() (the
  // descriptor still works) until stillAtPath() has let it go, but a failing
  // location must not crash.
  OffsetFile bad(dir.str("state/audit.offset/inside"));
  // The parent in this path, state/audit.offset, is a regular file, so no directory can be made
  // there. Building the object does not fail; the error comes back from save().
  EXPECT_FALSE(bad.save(3).ok());
}

// Something other than a regular file at a state path is refused at once:
// opening a FIFO for writing would wait for a reader forever.
TEST(Offset, StateFilesRefuseWhatIsNotARegularFile) {
  TempDir dir;
  const std::string fifo = dir.str("access.offset");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  OffsetFile f(fifo);
  // This is the error POSIX defines for a non-blocking, write-only open of a FIFO that has no
  // reader, so getting it shows that the open did not wait.
  EXPECT_EQ(f.save(5).message(), "open " + fifo + ": no such device or address");
  // The FIFO sits at the temporary name beside the mark's own path, so saveMark() has to refuse
  // there as well, before the mark itself is replaced.
  ASSERT_EQ(::mkfifo(dir.str("access.offset.id.tmp").c_str(), 0644), 0);
  EXPECT_FALSE(saveMark(dir.str("access.offset.id"), FileMark{}).ok());
  // /dev/null can be opened for writing without trouble, so the refusal has to come from a look at
  // the file type.
  EXPECT_EQ(OffsetFile("/dev/null").save(5).message(), "open /dev/null: invalid argument");
  // A regular file is written as ever.
  OffsetFile plain(dir.str("plain.offset"));
  EXPECT_TRUE(plain.save(7).ok());
  EXPECT_EQ(readFile(dir.str("plain.offset")), "7\n");
}

TEST(Offset, OffsetFileLetsGoOfAFileNoLongerAtItsPath) {
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
    bool savable;  // the next save works
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}, true},
      {"removed", [](const std::string& p) { std::filesystem::remove(p); }, true},
      {"replaced by another file",
       [](const std::string& p) {
         // The new file is written under another name and renamed over the old one. The path then
         // leads to a different file, while the descriptor held by the OffsetFile still refers to
         // the first.
         writeFile(p + ".new", "5\n");
         std::filesystem::rename(p + ".new", p);
       },
       true},
      {"directory removed", [](const std::string& p) { std::filesystem::remove_all(p.substr(0, p.rfind('/'))); },
       true},
      {"replaced by a directory",
       [](const std::string& p) {
         // The directory is given an entry of its own, so it is not empty, and a save at this path
         // must fail.
         std::filesystem::remove(p);
         std::filesystem::create_directories(p + "/in-the-way");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string p = dir.str("state/access.offset");
    OffsetFile f(p);
    // Before the first save there is no descriptor to compare with the path, and that counts as
    // still in place.
    EXPECT_TRUE(f.stillAtPath());  // nothing held yet
    ASSERT_TRUE(f.save(1234).ok());
    EXPECT_TRUE(f.stillAtPath());
    c.change(p);
    const bool unchanged = std::string(c.name) == "unchanged";
    // A changed path is reported once: the call that returns false also closes the file, so the
    // next call has nothing held and returns true again.
    EXPECT_EQ(f.stillAtPath(), unchanged);
    EXPECT_TRUE(f.stillAtPath());  // let go of: nothing held
    // After letting go, save() opens the path anew and creates a removed file or directory again.
    // For the unchanged file it goes on with the descriptor it has.
    EXPECT_EQ(f.save(99).ok(), c.savable);
    if (c.savable) {
      EXPECT_EQ(readFile(p), "99\n");
      EXPECT_TRUE(f.stillAtPath());
    }
  }
}

TEST(Tailer, FirstStartSkipsOldContentAndStoresTheSize) {
  TempDir dir;
  std::string log = dir.str("access.log"), off = dir.str("state/access.offset");
  writeFile(log, "{\"old\":1}\n{\"old\":2}\n");
  Sink sink;
  Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
  // The constructor itself stores the size, before any poll: two lines of 10 bytes each make 20.
  // The line added later brings the offset to 30.
  EXPECT_EQ(readFile(off), "20\n");
  t.poll();
  EXPECT_TRUE(sink.lines.empty());
  appendFile(log, "{\"new\":1}\n");
  t.poll();
  ASSERT_EQ(sink.lines, std::vector<std::string>{"{\"new\":1}"});
  EXPECT_EQ(readFile(off), "30\n");
  EXPECT_TRUE(sink.errors.empty());
}

TEST(Tailer, FromBeginningReadsEverything) {
  TempDir dir;
  std::string log = dir.str("access.log"), off = dir.str("access.offset");
  writeFile(log, "a\nb\n");
  Sink sink;
  // With no stored offset, the true argument makes reading start at byte 0 instead of at the end
  // of the log.
  Tailer t(log, off, true, sink.lineHandler(), sink.errorHandler());
  t.poll();
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(loadOffset(off), 4);
}

// A stored 0 is treated like unreadable text: neither says where to continue, so the fromBeginning
// flag decides. Both settings end at offset 4, the size of the log, and differ just in whether x
// and y are delivered.
TEST(Tailer, BadStoredOffsetCountsAsNoOffset) {
  TempDir dir;
  std::string log = dir.str("l"), off = dir.str("o");
  for (const char* stored : {"0\n", "-12\n", "garbage\n", ""}) {
    for (bool fromBeginning : {false, true}) {
      // Both files are written again for each combination, because the round before left the
      // offset at 4.
      writeFile(log, "x\ny\n");
      writeFile(off, stored);
      Sink sink;
      Tailer t(log, off, fromBeginning, sink.lineHandler(), sink.errorHandler());
      t.poll();
      if (fromBeginning)
        EXPECT_EQ(sink.lines, (std::vector<std::string>{"x", "y"})) << quote(stored);
      else
        EXPECT_TRUE(sink.lines.empty()) << quote(stored);
      EXPECT_EQ(loadOffset(off), 4) << quote(stored);
    }
  }
}

TEST(Tailer, StoredOffsetIsWhereReadingContinues) {
  TempDir dir;
  std::string log = dir.str("l"), off = dir.str("o");
  writeFile(log, "one\ntwo\nthree\n");
  // Offset 4 is the byte after "one\n", so reading goes on with "two". A usable stored offset
  // takes precedence over the false flag, which would have skipped the whole log.
  writeFile(off, "4\n");
  Sink sink;
  Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
  t.poll();
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"two", "three"}));
}

TEST(Tailer, StartPositionFromAnEarlierPassWins) {
  TempDir dir;
  std::string log = dir.str("l"), off = dir.str("o");
  writeFile(log, "one\ntwo\nthree\n");
  writeFile(off, "0\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  Sink sink;
  // Everything up to byte 8 of this file was already counted by this process.
  Tailer t(log, off, true, sink.lineHandler(), sink.errorHandler(), TailPosition{fileIdOf(st), 8});
  // The passed position beats both the stored 0 and the true flag, and the constructor writes it
  // out at once. Byte 8 is the end of "one\ntwo\n".
  EXPECT_EQ(readFile(off), "8\n");
  t.poll();
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"three"}));
}

TEST(Tailer, StartPositionInAnotherFileStartsAtTheFirstByte) {
  TempDir dir;
  std::string log = dir.str("l"), off = dir.str("o");
  writeFile(log, "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  const FileID read = fileIdOf(st);
  // The earlier pass read a file that was rotated away before the tailer began.
  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
  writeFile(log, "three\nfour\nfive\n");
  Sink sink;
  Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler(), TailPosition{read, 8});
  t.poll();
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"three", "four", "five"}));
}

TEST(Tailer, LineWrittenInTwoPartsIsHandledOnceWhenComplete) {
  TempDir dir;
  std::string log = dir.str("l"), off = dir.str("o");
  writeFile(log, "");
  Sink sink;
  Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
  appendFile(log, "{\"request\":\"first ha");
  t.poll();
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_EQ(loadOffset(off), 0);  // the incomplete line is not saved
  // The first part is 20 bytes long and is held in memory. The stored offset stays at the start of
  // the line, so a restart would read the line whole; the 5 bytes of the second part then bring it
  // to 25.
  EXPECT_EQ(t.pendingBytes(), 20u);
  appendFile(log, "lf\"}\n");
  t.poll();
  EXPECT_EQ(sink.lines, std::vector<std::string>{"{\"request\":\"first half\"}"});
  EXPECT_EQ(loadOffset(off), 25);
  EXPECT_EQ(t.pendingBytes(), 0u);
  // A poll with nothing new must not deliver the line a second time.
  t.poll();
  EXPECT_EQ(sink.lines.size(), 1u);
}

TEST(Tailer, CarriageReturnsAndBlankLines) {
  TempDir dir;
  std::string log = dir.str("l"), off = dir.str("o");
  writeFile(log, "");
  Sink sink;
  Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
  // Six lines: "a" with one carriage return, one with just a carriage return, one of blanks, "b"
  // with two carriage returns, an empty one, and " c ". Three of them are blank and are not
  // delivered, yet their bytes count in the offset.
  appendFile(log, "a\r\n\r\n  \t \nb\r\r\n\n c \n");
  t.poll();
  // Only line ends are removed; inner blanks stay for the parser.
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"a", "b", " c "}));
  const auto size = static_cast<int64_t>(readFile(log).size());
  EXPECT_EQ(loadOffset(off), size);
  // A blank line alone moves the offset too.
  appendFile(log, "\n");
  t.poll();
  EXPECT_EQ(loadOffset(off), size + 1);
  EXPECT_EQ(sink.lines.size(), 3u);
}

TEST(Tailer, TruncationRestartsFromTheFirstByte) {
  TempDir dir;
  std::string log = dir.str("l"), off = dir.str("o");
  writeFile(log, "");
  Sink sink;
  Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
  appendFile(log, "before-1\nbefore-2\n");
  t.poll();
  qv::testing::truncateFile(log, 0);
  // This poll sees a size of 0 below the offset of 18 and stores 0 before there is anything new to
  // read. The final offset of 6 is the length of "after\n" alone.
  t.poll();
  EXPECT_EQ(readFile(off), "0\n");
  appendFile(log, "after\n");
  t.poll();
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"before-1", "before-2", "after"}));
  EXPECT_EQ(loadOffset(off), 6);
}

TEST(Tailer, TruncationDropsPendingPartialLine) {
  TempDir dir;
  std::string log = dir.str("l"), off = dir.str("o");
  writeFile(log, "");
  Sink sink;
  Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
  appendFile(log, "complete\nhalf-of-a-li");
  t.poll();
  qv::testing::truncateFile(log, 0);
  // No poll runs between the cut and this write. The cut is noticed because the new size, 4, is
  // below the 9 bytes already handled; the half line in memory must not be joined to "new".
  appendFile(log, "new\n");  // shorter than the old offset
  t.poll();
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"complete", "new"}));
  EXPECT_EQ(sink.errors, std::vector<std::string>{"incomplete last line in " + log + " dropped: the file was cut"});
}

TEST(Tailer, ReplacedByLongerFileIsReadFromItsStart) {
  TempDir dir;
  std::string log = dir.str("l"), off = dir.str("o");
  writeFile(log, "");
  Sink sink;
  Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
  appendFile(log, "aaaa\n");
  t.poll();
  std::filesystem::rename(log, dir.str("l.1"));
  // The new log has 10 bytes and the old offset is 5, so going by size alone the file would seem
  // to have grown, and "BBBB" would be lost. The tailer has to notice that the path leads to
  // another file.
  writeFile(log, "BBBB\nCCCC\n");
  t.poll();
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"aaaa", "BBBB", "CCCC"}));
  EXPECT_EQ(loadOffset(off), 10);
  EXPECT_TRUE(sink.errors.empty());
}

// A log that does not exist yet is no error and stores no offset. Whatever it holds when it
// appears was written after the start, so it is read from byte 0 although fromBeginning is false.
TEST(Tailer, MissingLogIsWaitedForAndReadFromItsStart) {
  TempDir dir;
  std::string log = dir.str("later.log"), off = dir.str("o");
  Sink sink;
  Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
  t.poll();
  t.poll();
  EXPECT_TRUE(sink.errors.empty());
  EXPECT_FALSE(std::filesystem::exists(off));
  writeFile(log, "first\n");
  t.poll();
  EXPECT_EQ(sink.lines, std::vector<std::string>{"first"});
}

TEST(Tailer, LogThatIsNotARegularFileIsReportedOnce) {
  TempDir dir;
  std::string log = dir.str("dir.log"), off = dir.str("o");
  std::filesystem::create_directory(log);
  writeFile(log + "/x", "make the directory non-empty\n");
  Sink sink;
  Tailer t(log, off, true, sink.lineHandler(), sink.errorHandler());
  // The poll is repeated to show that the same failure is not reported again.
  t.poll();
  t.poll();
  ASSERT_EQ(sink.errors.size(), 1u);
  EXPECT_EQ(sink.errors[0], "open " + log + ": not a regular file (directory)");
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_EQ(t.offset(), 0);
}

TEST(Tailer, OverlongLineIsCappedReportedAndSkipped) {
  TempDir dir;
  std::string log = dir.str("l"), off = dir.str("o");
  writeFile(log, "");
  Sink sink;
  Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
  const std::string chunk(5 * 1024 * 1024, 'x');  // 20 MiB in four writes
  size_t maxPending = 0;
  // No newline has arrived during these four rounds, so the offset stays at 0 while the data goes
  // far past the limit. The bytes in memory must stay capped all the same.
  for (int i = 0; i < 4; ++i) {
    appendFile(log, chunk);
    t.poll();
    maxPending = std::max(maxPending, t.pendingBytes());
    EXPECT_EQ(loadOffset(off), 0);
  }
  appendFile(log, "tail-of-long\n{\"next\":true}\n");
  t.poll();
  EXPECT_LE(maxPending, kMaxLineBytes);
  ASSERT_EQ(sink.errors.size(), 1u);
  EXPECT_EQ(sink.errors[0], lineTooLongError(kMaxLineBytes).message());
  EXPECT_EQ(sink.lines, std::vector<std::string>{"{\"next\":true}"});
  // The skipped line counts in the offset in full: 20971520 bytes of x, 13 for "tail-of-long\n"
  // and 14 for the next line.
  EXPECT_EQ(loadOffset(off), static_cast<int64_t>(4 * chunk.size() + 13 + 14));
  EXPECT_EQ(t.pendingBytes(), 0u);
}

TEST(Tailer, LongLineUnderTheLimitIsKeptWhole) {
  TempDir dir;
  std::string log = dir.str("l"), off = dir.str("o");
  writeFile(log, "");
  Sink sink;
  Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
  // The line is split at byte 1000000, so it also has to survive being held over from one poll to
  // the next.
  std::string line(kMaxLineBytes - 1, 'y');  // with its newline exactly at the limit
  appendFile(log, line.substr(0, 1000000));
  t.poll();
  appendFile(log, line.substr(1000000) + "\n");
  t.poll();
  EXPECT_TRUE(sink.errors.empty());
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0], line);
}

TEST(Tailer, BinaryContentIsSplitAtNewlinesWithoutCrash) {
  TempDir dir;
  std::string log = dir.str("l"), off = dir.str("o");
  // The seed is fixed and std::mt19937 is specified exactly, so each run tests the same bytes.
  std::mt19937 rng(7);
  std::string data;
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>(rng() & 0xFF));
  writeFile(log, data);
  Sink sink;
  Tailer t(log, off, true, sink.lineHandler(), sink.errorHandler());
  t.poll();
  // Expected: the pieces between newlines, line ends removed, blank ones skipped;
  // the part after the last newline stays pending.
  std::vector<std::string> want;
  size_t start = 0, nl;
  while ((nl = data.find('\n', start)) != std::string::npos) {
    std::string_view l(data.data() + start, nl - start);
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    // Trimming only decides whether the piece is blank; what is kept is the piece with its inner
    // and leading blanks, as the tailer delivers it.
    if (!trimSpace(l).empty()) want.emplace_back(l);
    start = nl + 1;
  }
  EXPECT_EQ(sink.lines, want);
  // After the loop, start is the byte after the last newline, which is both the expected offset
  // and the beginning of the part still pending.
  EXPECT_EQ(loadOffset(off), static_cast<int64_t>(start));
  EXPECT_EQ(t.pendingBytes(), data.size() - start);
}

TEST(Tailer, IncompleteLineAtShutdownIsReadAgainAfterRestart) {
  TempDir dir;
  std::string log = dir.str("l"), off = dir.str("o");
  writeFile(log, "");
  {
    Sink sink;
    Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
    appendFile(log, "done\nunfini");
    t.poll();
    EXPECT_EQ(sink.lines, std::vector<std::string>{"done"});
  }
  // The first tailer is gone, and the half line it held in memory went with it. The stored offset
  // is 5, after "done\n", so the second tailer reads "unfini" from the file again along with the
  // rest.
  appendFile(log, "shed\n");
  Sink sink;
  Tailer t(log, off, false, sink.lineHandler(), sink.errorHandler());
  t.poll();
  EXPECT_EQ(sink.lines, std::vector<std::string>{"unfinished"});
}

TEST(Tailer, FollowsAConcurrentWriterAndStopsOnCancel) {
  TempDir dir;
  std::string log = dir.str("l"), off = dir.str("o");
  writeFile(log, "");
  std::mutex mu;
  std::vector<std::string> got;
  std::stop_source stop;
  std::thread tail([&] {
    tailJSONL(stop.get_token(), log, off, false,
              [&](std::string_view l) {
                // The handler runs on the tail thread while the main thread looks at the size of
                // the list, so both take the mutex.
                std::lock_guard lock(mu);
                got.emplace_back(l);
              },
              nullptr);
  });
  // The first start stores the size of the (empty) log; write only after it.
  for (int i = 0; i < 200 && !std::filesystem::exists(off); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  constexpr int kLines = 2000;
  std::thread writer([&] {
    // Lines arrive in pieces, as a writer flushing a buffer would leave them.
    std::string pieces;
    for (int i = 0; i < kLines; ++i) pieces += "{\"n\":" + std::to_string(i) + "}\n";
    // Pieces of 997 bytes end at arbitrary places inside lines, and a short sleep after every
    // eighth piece, starting with the first, spreads the writes over time.
    for (size_t pos = 0; pos < pieces.size(); pos += 997) {
      appendFile(log, pieces.substr(pos, 997));
      if (pos % (997 * 8) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  writer.join();
  // Waits up to 5 seconds for the last line and leaves as soon as it is there. The lock is held
  // just for the check, so the handler can go on during the sleep.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu);
      if (got.size() >= static_cast<size_t>(kLines)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop.request_stop();
  // Once the thread has been joined nothing else touches the list, so the checks below read it
  // without the lock.
  tail.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(got[i], "{\"n\":" + std::to_string(i) + "}");
  EXPECT_EQ(loadOffset(off), static_cast<int64_t>(readFile(log).size()));
}

}  // namespace
}  // namespace qv
