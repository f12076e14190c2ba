#include "base/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qv {
namespace {

// An unlinked temporary file holding `data`, open for reading from its start.
class DataFile {
 public:
  explicit DataFile(const std::string& data) {
    char path[] = "/tmp/qv-lines-XXXXXX";
    fd_ = ::mkstemp(path);
    if (fd_ < 0) return;
    ::unlink(path);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::lseek(fd_, 0, SEEK_SET);
  }
  ~DataFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// n printable bytes that differ from place to place, so a misplaced piece shows.
std::string textOf(size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(33 + (i * 31 + i / 97) % 90);
  return s;
}

TEST(LineReader, BufferBoundariesAndTheLimit) {
  const size_t sizes[] = {0, 1, kLineBufferStart - 2, kLineBufferStart - 1, kLineBufferStart,
                          kLineBufferStart + 1, 3 * kLineBufferStart + 17};
  std::string data;
  for (size_t n : sizes) data += std::string(n, 'a' + static_cast<char>(n % 26)) + "\n";
  data += "last-without-newline";
  DataFile f(data);
  ASSERT_GE(f.fd(), 0);
  LineReader lr(f.fd(), "f");
  std::string_view line;
  for (size_t n : sizes) {
    ASSERT_EQ(lr.next(line), LineReader::Status::Line);
    EXPECT_EQ(line.size(), n);
    EXPECT_EQ(line, std::string(n, 'a' + static_cast<char>(n % 26)));
    EXPECT_TRUE(lr.lineEnded());
  }
  ASSERT_EQ(lr.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "last-without-newline");
  EXPECT_FALSE(lr.lineEnded());
  EXPECT_EQ(lr.next(line), LineReader::Status::End);
  EXPECT_EQ(lr.consumed(), static_cast<int64_t>(data.size()));
}

TEST(LineReader, LineExactlyAtTheLimitPassesOneByteMoreFails) {
  const size_t limit = 200 * 1024;  // same logic as the 16 MiB limit, smaller file
  for (size_t extra : {0, 1}) {
    DataFile f("short\n" + std::string(limit - 1 + extra, 'z') + "\nafter\n");
    LineReader lr(f.fd(), "f", limit);
    std::string_view line;
    ASSERT_EQ(lr.next(line), LineReader::Status::Line);
    EXPECT_EQ(line, "short");
    if (extra == 0) {
      ASSERT_EQ(lr.next(line), LineReader::Status::Line);
      EXPECT_EQ(line.size(), limit - 1);
      ASSERT_EQ(lr.next(line), LineReader::Status::Line);
      EXPECT_EQ(line, "after");
    } else {
      ASSERT_EQ(lr.next(line), LineReader::Status::Failed);
      EXPECT_EQ(lr.error().message(), lineTooLongError(limit).message());
      EXPECT_EQ(lr.next(line), LineReader::Status::Failed);  // stays failed
      EXPECT_EQ(lr.consumed(), 6);
    }
  }
}

// With LongLines::Pieces a line whose length with its line end passes the
// limit comes as its first `limit` bytes, then its rest in pieces, and the
// line after it is read as usual; consumed() stays exact at every step.
// Limits below and above the starting buffer size; lengths around the limit.
TEST(LineReader, OverlongLineComesInPieces) {
  for (size_t limit : {size_t{1000}, size_t{200 * 1024}}) {
    for (size_t len : {limit - 2, limit - 1, limit, limit + 1, 3 * limit + 17}) {
      for (bool takeRest : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "limit " << limit << ", length " << len << (takeRest ? "" : ", rest skipped"));
        const std::string longLine = textOf(len);
        const std::string data = "short\n" + longLine + "\nafter\n";
        DataFile f(data);
        LineReader lr(f.fd(), "f", limit, LongLines::Pieces);
        std::string_view line;
        ASSERT_EQ(lr.next(line), LineReader::Status::Line);
        EXPECT_EQ(line, "short");
        EXPECT_EQ(lr.consumed(), 6);
        if (len + 1 <= limit) {
          ASSERT_EQ(lr.next(line), LineReader::Status::Line);
          EXPECT_EQ(line, longLine);
        } else {
          ASSERT_EQ(lr.next(line), LineReader::Status::TooLong);
          EXPECT_EQ(line, longLine.substr(0, limit));
          EXPECT_EQ(lr.consumed(), static_cast<int64_t>(6 + limit));
          if (takeRest) {
            std::string rest;
            size_t pieces = 0;
            EXPECT_EQ(lr.skipRest([&](std::string_view p) {
              EXPECT_FALSE(p.empty());
              rest.append(p);
              ++pieces;
            }),
                      LineReader::Status::Line);
            EXPECT_EQ(rest, longLine.substr(limit));
            EXPECT_LE(pieces, rest.size() / limit + 1);
            EXPECT_EQ(lr.consumed(), static_cast<int64_t>(6 + len + 1));
            // Nothing more is pending.
            EXPECT_EQ(lr.skipRest([](std::string_view) { ADD_FAILURE() << "a second rest"; }),
                      LineReader::Status::Line);
          }
        }
        ASSERT_EQ(lr.next(line), LineReader::Status::Line);
        EXPECT_EQ(line, "after");
        EXPECT_EQ(lr.next(line), LineReader::Status::End);
        EXPECT_EQ(lr.consumed(), static_cast<int64_t>(data.size()));
      }
    }
  }
}

// An over-long last line without its newline: the rest ends with the file,
// which skipRest tells apart from a line end.
TEST(LineReader, OverlongLastLineWithoutNewline) {
  const size_t limit = 1000;
  for (size_t len : {limit, limit + 1, 5 * limit}) {
    SCOPED_TRACE(len);
    const std::string data = "a\n" + textOf(len);
    DataFile f(data);
    LineReader lr(f.fd(), "f", limit, LongLines::Pieces);
    std::string_view line;
    ASSERT_EQ(lr.next(line), LineReader::Status::Line);
    ASSERT_EQ(lr.next(line), LineReader::Status::TooLong);
    EXPECT_EQ(line, textOf(len).substr(0, limit));
    std::string rest;
    EXPECT_EQ(lr.skipRest([&](std::string_view p) { rest.append(p); }), LineReader::Status::End);
    EXPECT_EQ(rest, textOf(len).substr(limit));
    EXPECT_EQ(lr.consumed(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(lr.next(line), LineReader::Status::End);
  }
}

// A read failure while taking the rest is reported and sticks.
TEST(LineReader, ReadFailureInTheRest) {
  DataFile f(textOf(3000) + "\n");
  const int fd = ::dup(f.fd());
  LineReader lr(fd, "f", 1000, LongLines::Pieces);
  std::string_view line;
  ASSERT_EQ(lr.next(line), LineReader::Status::TooLong);
  ::close(fd);
  EXPECT_EQ(lr.skipRest(nullptr), LineReader::Status::Failed);
  EXPECT_EQ(lr.error().message(), "read f: bad file descriptor");
  EXPECT_EQ(lr.next(line), LineReader::Status::Failed);
}

}  // namespace
}  // namespace qv
