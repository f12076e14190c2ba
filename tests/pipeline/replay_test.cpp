#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "base/line_reader.h"
#include "pipeline/log_files.h"
#include "pipeline/log_pass.h"

namespace qv {
namespace {

using qv::testing::TempDir;
using qv::testing::writeFile;

// A stand-in parser: a line is an event when it starts with '{', else an error.
struct Recorded {
  std::vector<std::string> events;
  std::vector<std::string> errors;
  // Events and errors in the order they were recorded.
  std::vector<std::string> order;
  // Lines per call of the batch recorder.
  std::vector<size_t> batches;
};

// The stand-in handlers; `batched` records through recordBatch instead of
// record and recordError.
PassHandlers<std::string> handlersFor(Recorded& r, bool batched = false) {
  PassHandlers<std::string> h;
  h.parse = [](PaddedLine padded, std::string& slot) -> Error {
    const std::string_view line = padded.text;
    // The padding promised after every line is there to read (a memory
    // checker flags it otherwise).
    volatile char last = line.data()[line.size() + kLinePadding - 1];
    (void)last;
    if (!line.empty() && line[0] == '{') {
      slot.assign(line);
      return {};
    }
    return errorf("bad line {}", quote(line.substr(0, 16)));
  };
  h.record = [&r](std::string& e) {
    r.events.push_back(e);
    r.order.push_back(e);
  };
  h.recordError = [&r](const Error& e) {
    r.errors.push_back(e.message());
    r.order.push_back("!" + e.message());
  };
  if (batched) {
    h.recordBatch = [&r, record = h.record, recordError = h.recordError](std::span<std::string> slots,
                                                                         std::span<const Error> errors) {
      r.batches.push_back(slots.size());
      EXPECT_EQ(slots.size(), errors.size());
      for (size_t i = 0; i < slots.size(); ++i) {
        if (!errors[i].ok())
          recordError(errors[i]);
        else
          record(slots[i]);
      }
    };
    h.record = [](std::string&) { ADD_FAILURE() << "record called beside recordBatch"; };
  }
  return h;
}

TEST(LogPass, MissingLogCostsOneError) {
  TempDir dir;
  Recorded r;
  auto c = replayLines(dir.path("nope.log"), handlersFor(r));
  EXPECT_EQ(c.lines, 0u);
  EXPECT_EQ(c.events, 0u);
  EXPECT_EQ(c.errors, 1u);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], "open " + dir.path("nope.log") + ": no such file or directory");
}

TEST(LogPass, CountsBlankValidAndMalformedLines) {
  struct Case {
    const char* name;
    std::string content;
    uint64_t lines, events, errors;
    std::vector<std::string> events_;
  };
  const std::vector<Case> cases = {
      {"blank valid malformed", "\n{\"a\":1}\nnot json\n", 2, 1, 1, {"{\"a\":1}"}},
      {"white space only", "   \t \r\n \n", 0, 0, 0, {}},
      {"last line without newline", "{\"a\":1}\n{\"b\":2}", 2, 2, 0, {"{\"a\":1}", "{\"b\":2}"}},
      {"trimmed, CRLF", "  {\"c\":3} \r\n", 1, 1, 0, {"{\"c\":3}"}},
      {"empty file", "", 0, 0, 0, {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    for (bool batched : {false, true}) {
      SCOPED_TRACE(batched ? "batched" : "line by line");
      writeFile(dir.path("l"), c.content);
      Recorded r;
      auto got = replayLines(dir.path("l"), handlersFor(r, batched));
      EXPECT_EQ(got.lines, c.lines) << c.name;
      EXPECT_EQ(got.events, c.events) << c.name;
      EXPECT_EQ(got.errors, c.errors) << c.name;
      EXPECT_EQ(r.events, c.events_) << c.name;
      EXPECT_EQ(got.lines, got.events + r.errors.size()) << c.name;
      EXPECT_EQ(got.endOffset, static_cast<int64_t>(c.content.size())) << c.name;
      struct stat st {};
      ASSERT_EQ(::stat(dir.path("l").c_str(), &st), 0);
      EXPECT_EQ(got.file, fileIdOf(st)) << c.name;
    }
  }
}

TEST(LogPass, RecordsInFileOrderAcrossManyBatches) {
  TempDir dir;
  std::string data;
  std::vector<std::string> want;
  for (int i = 0; i < 5000; ++i) {
    std::string line = i % 7 == 3 ? "bad-" + std::to_string(i) : "{\"n\":" + std::to_string(i) + "}";
    data += line + "\n";
    want.push_back(i % 7 == 3 ? "!bad line " + quote(line.substr(0, 16)) : line);
  }
  writeFile(dir.path("l"), data);
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "line by line");
    Recorded r;
    auto c = replayLines(dir.path("l"), handlersFor(r, batched));
    EXPECT_EQ(r.order, want);
    EXPECT_EQ(c.lines, 5000u);
    EXPECT_EQ(c.errors, 5000u / 7 + (5000 % 7 > 3 ? 1 : 0));
    EXPECT_EQ(c.events + c.errors, 5000u);
    if (batched) {
      // Whole batches, errors included: more than one, none empty.
      EXPECT_GT(r.batches.size(), 1u);
      EXPECT_EQ(std::count(r.batches.begin(), r.batches.end(), 0u), 0);
    }
  }
}

TEST(LogPass, OverlongLineEndsThePassAfterTheLinesBeforeIt) {
  TempDir dir;
  std::string data = "{\"first\":1}\n" + std::string(20 * 1024 * 1024, 'q') + "\n{\"never\":1}\n";
  writeFile(dir.path("l"), data);
  Recorded r;
  auto c = replayLines(dir.path("l"), handlersFor(r));
  EXPECT_EQ(r.events, std::vector<std::string>{"{\"first\":1}"});
  EXPECT_EQ(c.lines, 1u);
  EXPECT_EQ(c.errors, 1u);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], lineTooLongError(kMaxLineBytes).message());
  EXPECT_EQ(c.endOffset, 12);
}

// A directory, a FIFO without a writer, a device or a socket is one error,
// found without waiting on it; nothing is read.
TEST(LogPass, AnythingButARegularFileIsOneErrorWithoutBlocking) {
  TempDir dir;
  std::filesystem::create_directory(dir.path("d"));
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0644), 0);
  const std::string sock = dir.path("sock");
  int sfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sfd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string path;
    const char* kind;
  };
  const Case cases[] = {
      {dir.path("d"), "directory"},
      {dir.path("fifo"), "FIFO"},
      {sock, "socket"},
      {"/dev/null", "character device"},
  };
  for (const auto& c : cases) {
    Recorded r;
    auto got = replayLines(c.path, handlersFor(r));
    EXPECT_EQ(got.errors, 1u) << c.path;
    EXPECT_EQ(got.lines, 0u) << c.path;
    EXPECT_FALSE(got.file.known()) << c.path;
    ASSERT_EQ(r.errors.size(), 1u) << c.path;
    EXPECT_EQ(r.errors[0], "open " + c.path + ": not a regular file (" + c.kind + ")");
  }
  ::close(sfd);
}

TEST(LogPass, BinaryFileDoesNotCrash) {
  TempDir dir;
  std::string data;
  uint32_t x = 12345;
  for (int i = 0; i < 200000; ++i) {
    x = x * 1103515245 + 12345;
    data.push_back(static_cast<char>(x >> 16));
  }
  writeFile(dir.path("bin"), data);
  Recorded r;
  auto c = replayLines(dir.path("bin"), handlersFor(r));
  EXPECT_EQ(c.lines, c.events + c.errors);
  EXPECT_EQ(c.endOffset, static_cast<int64_t>(data.size()));
}

// Decoding runs on two threads while recording keeps file order: uneven
// decode times (some lines slow, on either worker) never reorder events.
TEST(LogPass, UnevenDecodeTimesKeepFileOrder) {
  TempDir dir;
  std::string data;
  std::vector<std::string> want;
  for (int i = 0; i < 3000; ++i) {
    std::string line = "{\"n\":" + std::to_string(i) + "}";
    data += line + "\n";
    want.push_back(line);
  }
  writeFile(dir.path("l"), data);
  Recorded r;
  PassHandlers<std::string> h = handlersFor(r);
  auto parse = h.parse;
  h.parse = [parse](PaddedLine line, std::string& slot) {
    if (line.text.size() % 3 == 0 && line.text[5] == '7') std::this_thread::sleep_for(std::chrono::microseconds(200));
    return parse(line, slot);
  };
  auto c = replayLines(dir.path("l"), h);
  EXPECT_EQ(r.order, want);
  EXPECT_EQ(c.events, 3000u);
}

// A decoder or recorder that throws ends the pass with one error: the lines
// before the failing one are recorded, none after it, and nothing hangs.
TEST(LogPass, ThrowingHandlerEndsThePass) {
  TempDir dir;
  std::string data;
  for (int i = 0; i < 5000; ++i) data += "{\"n\":" + std::to_string(i) + "}\n";
  writeFile(dir.path("l"), data);
  for (bool inRecord : {false, true}) {
    SCOPED_TRACE(inRecord ? "record" : "parse");
    Recorded r;
    PassHandlers<std::string> h = handlersFor(r);
    auto parse = h.parse;
    auto record = h.record;
    if (inRecord) {
      h.record = [record](std::string& e) {
        if (e == "{\"n\":2000}") throw std::runtime_error("boom");
        record(e);
      };
    } else {
      h.parse = [parse](PaddedLine line, std::string& slot) {
        if (line.text == "{\"n\":2000}") throw std::runtime_error("boom");
        return parse(line, slot);
      };
    }
    auto c = replayLines(dir.path("l"), h);
    ASSERT_EQ(r.events.size(), 2000u);
    EXPECT_EQ(r.events.back(), "{\"n\":1999}");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], std::string(inRecord ? "record " : "read ") + dir.path("l") + ": boom");
    EXPECT_EQ(c.errors, 1u);
    EXPECT_EQ(c.events, 2000u);
  }
}

}  // namespace
}  // namespace qv
