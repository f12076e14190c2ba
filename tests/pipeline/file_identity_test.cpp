// Telling log files apart: the identity file's text and the names of a
// log's rotated copies.
#include "pipeline/file_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "pipeline/log_files.h"

namespace qv {
namespace {

// A mark is written as two id numbers, the length of the head and 64 digest digits. The head here
// has 12 bytes, so the part before the digest is 16 characters long.
TEST(FileMark, TextFormAndWhatIsRejected) {
  const FileMark m = markOf(FileID{2049, 1234567}, "{\"first\":1}\n");
  const std::string text = formatMark(m);
  EXPECT_EQ(text.substr(0, 16), "2049 1234567 12 ");
  EXPECT_EQ(parseMark(text), m);
  // Reused with other lengths below, so parseMark can check just the form, not whether the digest
  // fits a head.
  const std::string sha = text.substr(16, 64);
  struct Case {
    std::string text;
    bool valid;
  };
  // The newline at the end is optional. The digest must be exactly 64 lower-case hex digits, so
  // 63, 65, 'G' and 'A' all fail.
  const Case cases[] = {
      {"1 2 0 " + sha + "\n", true},
      {"1 2 1023 " + sha, true},
      {"1 2 1024 " + sha, true},
      {"1 2 1025 " + sha, false},  // longer than any head kept
      {"1 0 5 " + sha, false},     // no inode is 0
      {"1 2 5 " + sha.substr(1), false},
      {"1 2 5 " + sha + "0", false},
      {"1 2 5 " + std::string(64, 'G'), false},
      {"1 2 5 " + std::string(64, 'A'), false},
      {"1 2 " + sha, false},
      {"1 2 5 " + sha + " 7", false},
      {"-1 2 5 " + sha, false},
      {"", false},
      {"garbage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMark(c.text).has_value(), c.valid) << c.text;
}

TEST(FileMark, MatchesAFileByItsFirstBytes) {
  qv::testing::TempDir dir;
  const std::string path = dir.str("access.log");
  qv::testing::writeFile(path, "{\"first\":1}\n{\"second\":2}\n");
  struct stat st {};
  auto opened = openRegular(path, st);
  ASSERT_TRUE(opened.ok());
  const int fd = opened.value;
  std::string head;
  // The file is shorter than kHeadBytes, so the head is all 25 bytes.
  ASSERT_TRUE(readHead(fd, kHeadBytes, head));
  EXPECT_EQ(head, "{\"first\":1}\n{\"second\":2}\n");
  struct Case {
    std::string head;
    bool matches;
  };
  const Case cases[] = {
      {"", true},
      {"{\"first\":1}\n", true},
      {head, true},
      {head + "x", false},  // longer than the file
      {"{\"first\":2}\n", false},
  };
  // The head itself and the mark made from it must give the same answer. An empty head matches any
  // file; one of 26 bytes cannot match 25.
  for (const auto& c : cases) {
    EXPECT_EQ(startsWith(fd, c.head), c.matches) << c.head;
    EXPECT_EQ(startsWith(fd, markOf(fileIdOf(st), c.head)), c.matches) << c.head;
  }
  ::close(fd);
}

// A rotated copy is the log's full name, then '.', '-' or '_', then digits to the end. Compressed
// copies are therefore not counted.
TEST(FileMark, RotatedNames) {
  struct Case {
    const char* name;
    bool rotated;
  };
  const Case cases[] = {
      {"access.log.1", true},       {"access.log-20240101", true}, {"access.log_2", true},
      {"access.log.10", true},      {"access.log", false},         {"access.log.", false},
      {"access.log.old", false},    {"access.log_debug", false},   {"access.log.1.gz", false},
      {"access.log.2.bz2", false},  {"access.log.2.xz", false},    {"access.log.2.zst", false},
      {"access.log.2.lz4", false},  {"access.log.2.zip", false},   {"error.log.1", false},
      {"access.logs.1", false},     {"access.lo.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRotatedName(c.name, "access.log"), c.rotated) << c.name;
}

}  // namespace
}  // namespace qv
