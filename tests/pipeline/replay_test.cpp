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
#include "ingest/waf_event.h"
#include "pipeline/log_files.h"
#include "pipeline/log_pass.h"
#include "pipeline/replay.h"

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
  auto c = replayLines(dir.str("nope.log"), handlersFor(r));
  EXPECT_EQ(c.lines, 0u);
  EXPECT_EQ(c.events, 0u);
  EXPECT_EQ(c.errors, 1u);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], "open " + dir.str("nope.log") + ": no such file or directory");
}

TEST(LogPass, CountsBlankValidAndMalformedLines) {
  struct Case {
    const char* name;
    std::string content;
    uint64_t lines, events, errors;
    std::vector<std::string> wantEvents;
    int64_t endOffset;
  };
  // A last line without its newline (perhaps half written) is left unread:
  // the pass ends where it begins.
  const std::vector<Case> cases = {
      {"blank valid malformed", "\n{\"a\":1}\nnot json\n", 2, 1, 1, {"{\"a\":1}"}, 18},
      {"white space only", "   \t \r\n \n", 0, 0, 0, {}, 9},
      {"last line without newline", "{\"a\":1}\n{\"b\":2}", 1, 1, 0, {"{\"a\":1}"}, 8},
      {"last blank line without newline", "{\"a\":1}\n  \t", 1, 1, 0, {"{\"a\":1}"}, 8},
      {"only a line without newline", "{\"b\":2}", 0, 0, 0, {}, 0},
      {"trimmed, CRLF", "  {\"c\":3} \r\n", 1, 1, 0, {"{\"c\":3}"}, 12},
      {"empty file", "", 0, 0, 0, {}, 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    for (bool batched : {false, true}) {
      SCOPED_TRACE(batched ? "batched" : "line by line");
      writeFile(dir.str("l"), c.content);
      Recorded r;
      auto got = replayLines(dir.str("l"), handlersFor(r, batched));
      EXPECT_EQ(got.lines, c.lines) << c.name;
      EXPECT_EQ(got.events, c.events) << c.name;
      EXPECT_EQ(got.errors, c.errors) << c.name;
      EXPECT_EQ(r.events, c.wantEvents) << c.name;
      EXPECT_EQ(got.lines, got.events + r.errors.size()) << c.name;
      EXPECT_EQ(got.endOffset, c.endOffset) << c.name;
      struct stat st {};
      ASSERT_EQ(::stat(dir.str("l").c_str(), &st), 0);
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
  writeFile(dir.str("l"), data);
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "line by line");
    Recorded r;
    auto c = replayLines(dir.str("l"), handlersFor(r, batched));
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

// A line over the 16 MiB limit is one rejected line; the pass goes on
// with the next one.
TEST(LogPass, OverlongLineIsOneRejectedLineAndThePassGoesOn) {
  TempDir dir;
  std::string data = "{\"first\":1}\n" + std::string(20 * 1024 * 1024, 'q') + "\n{\"after\":1}\n";
  writeFile(dir.str("l"), data);
  Recorded r;
  auto c = replayLines(dir.str("l"), handlersFor(r));
  EXPECT_EQ(r.order, (std::vector<std::string>{"{\"first\":1}", "!" + lineTooLongError(kMaxLineBytes).message(),
                                               "{\"after\":1}"}));
  EXPECT_EQ(c.lines, 3u);
  EXPECT_EQ(c.events, 2u);
  EXPECT_EQ(c.errors, 1u);
  EXPECT_EQ(c.cut, 0u);
  EXPECT_EQ(c.endOffset, static_cast<int64_t>(data.size()));
}

// Lines around a small limit: a line whose length with its line end is the
// limit is read whole, one byte more is rejected (or cut when the handlers
// cut), batched or not.
TEST(LogPass, LinesAroundTheLimit) {
  const size_t limit = 1000;
  TempDir dir;
  for (size_t len : {limit - 2, limit - 1, limit, limit + 1}) {
    for (bool batched : {false, true}) {
      for (bool cutting : {false, true}) {
        SCOPED_TRACE(::testing::Message() << len << (batched ? " batched" : "") << (cutting ? " cutting" : ""));
        const std::string line = "{" + std::string(len - 1, 'x');
        const std::string data = "{\"a\":1}\n" + line + "\n{\"b\":2}\n";
        writeFile(dir.str("l"), data);
        Recorded r;
        PassHandlers<std::string> h = handlersFor(r, batched);
        if (cutting) {
          h.cutLong = [](std::string& text, size_t from, const LineRest& rest, uint64_t& omitted) -> Error {
            size_t restBytes = 0;
            rest([&](std::string_view p) { restBytes += p.size(); });
            omitted = restBytes;
            text.resize(from + 2);
            text += "}";
            return {};
          };
          h.setOmitted = [](std::string& slot, uint64_t omitted) { slot += "#" + std::to_string(omitted); };
        }
        auto c = replayLines(dir.str("l"), h, limit);
        std::string middle = line;
        if (len >= limit) middle = cutting ? "{x}#" + std::to_string(len - limit) : "!" + lineTooLongError(limit).message();
        EXPECT_EQ(r.order, (std::vector<std::string>{"{\"a\":1}", middle, "{\"b\":2}"}));
        EXPECT_EQ(c.lines, 3u);
        EXPECT_EQ(c.events + c.errors, 3u);
        EXPECT_EQ(c.cut, len >= limit && cutting ? 1u : 0u);
        EXPECT_EQ(c.endOffset, static_cast<int64_t>(data.size()));
      }
    }
  }
}

// Over-long lines spread over many batches, cut or rejected by the cutting
// handler, keep their place in file order and leave the lines around them
// whole, whether or not the handler takes the rest.
TEST(LogPass, CutLinesKeepTheirPlaceAcrossBatches) {
  const size_t limit = 1000;
  TempDir dir;
  std::string data;
  std::vector<std::string> want;
  uint64_t wantCut = 0, wantErrors = 0;
  for (int i = 0; i < 3000; ++i) {
    if (i % 97 == 5) {
      // Long lines: 'E' ones are rejected by the handler, 's' ones leave their rest untaken.
      const char kind = i % 3 == 0 ? 'E' : i % 3 == 1 ? 's' : 'k';
      const std::string line = std::string("{") + kind + std::string(limit + static_cast<size_t>(i), 'y');
      data += line + "\n";
      if (kind == 'E') {
        want.push_back("!rejected " + std::to_string(i));
        wantErrors++;
      } else {
        want.push_back(std::string("{") + kind + "}#" + std::to_string(kind == 's' ? 0 : line.size() - limit));
        wantCut++;
      }
      continue;
    }
    const std::string line = "{\"n\":" + std::to_string(i) + "}";
    data += line + "\n";
    want.push_back(line);
  }
  writeFile(dir.str("l"), data);
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "line by line");
    Recorded r;
    PassHandlers<std::string> h = handlersFor(r, batched);
    h.cutLong = [](std::string& text, size_t from, const LineRest& rest, uint64_t& omitted) -> Error {
      const char kind = text[from + 1];
      size_t restBytes = 0;
      if (kind != 's') rest([&](std::string_view p) { restBytes += p.size(); });
      if (kind == 'E') return errorf("rejected {}", text.size() - from + restBytes - limit - 2);
      omitted = restBytes;
      text.resize(from + 2);
      text += "}";
      return {};
    };
    h.setOmitted = [](std::string& slot, uint64_t omitted) { slot += "#" + std::to_string(omitted); };
    auto c = replayLines(dir.str("l"), h, limit);
    EXPECT_EQ(r.order, want);
    EXPECT_EQ(c.lines, 3000u);
    EXPECT_EQ(c.cut, wantCut);
    EXPECT_EQ(c.errors, wantErrors);
    EXPECT_EQ(c.events + c.errors, 3000u);
    EXPECT_EQ(c.endOffset, static_cast<int64_t>(data.size()));
    if (batched) {
      EXPECT_GT(r.batches.size(), 1u);
    }
  }
}

// An over-long last line without its newline is left unread like any
// other: not counted, not cut, and the pass ends where it begins.
TEST(LogPass, HalfWrittenOverlongLastLine) {
  const size_t limit = 1000;
  TempDir dir;
  for (size_t len : {limit, limit + 1, 4 * limit}) {
    for (bool cutting : {false, true}) {
      SCOPED_TRACE(::testing::Message() << len << (cutting ? " cutting" : ""));
      const std::string data = "{\"a\":1}\n" + std::string(len, 'z');
      writeFile(dir.str("l"), data);
      Recorded r;
      PassHandlers<std::string> h = handlersFor(r, true);
      if (cutting) {
        h.cutLong = [](std::string& text, size_t from, const LineRest& rest, uint64_t&) -> Error {
          rest([](std::string_view) {});
          text.resize(from);
          text += "{cut}";
          return {};
        };
      }
      auto c = replayLines(dir.str("l"), h, limit);
      EXPECT_EQ(r.order, std::vector<std::string>{"{\"a\":1}"});
      EXPECT_EQ(c.lines, 1u);
      EXPECT_EQ(c.errors, 0u);
      EXPECT_EQ(c.cut, 0u);
      EXPECT_EQ(c.endOffset, 8);
    }
  }
}

// An audit line of `n` rule messages with `size` bytes of matched data each,
// and where each message ends.
struct LongAuditLine {
  std::string text;
  std::vector<size_t> messageEnds;
};
LongAuditLine longAuditLine(const std::string& id, size_t n, size_t size) {
  LongAuditLine l;
  l.text = R"({"transaction":{"client_ip":"203.0.113.7","unique_id":")" + id +
           R"(","request":{"method":"POST","uri":"/form","headers":{"Host":"shop.example.test"}},)"
           R"("response":{"http_code":403},"messages":[)";
  for (size_t i = 0; i < n; ++i) {
    if (i) l.text += ",";
    l.text += R"({"message":"SQL Injection Attack","details":{"ruleId":"9421)" + std::to_string(10 + i % 80) +
              R"(","severity":"2","data":"Matched Data: \")" + std::string(size, 'd') + R"(\""}})";
    l.messageEnds.push_back(l.text.size());
  }
  l.text += "]}}";
  return l;
}

// The audit pass's handling of over-long lines between good ones: a line
// is cut between whole rule messages and recorded in its place with the
// count of messages left out; one with no transaction in its first bytes is
// one rejected line.
TEST(LogPass, OverlongAuditLinesAreCut) {
  const size_t limit = kLineBufferStart;
  const size_t n = 200;
  const LongAuditLine big = longAuditLine("big", n, 1000);
  const std::string noTx = R"({"other":")" + std::string(limit, 'o') + R"(","transaction":{}})";
  const std::string good1 = longAuditLine("good1", 2, 10).text, good2 = longAuditLine("good2", 3, 10).text;
  TempDir dir;
  writeFile(dir.str("audit"), good1 + "\n" + big.text + "\n" + noTx + "\n" + good2 + "\n");
  struct Seen {
    std::string id;
    size_t messages;
    uint64_t omitted;
  };
  std::vector<Seen> seen;
  std::vector<std::string> errors;
  PassHandlers<WAFEvent> h;
  h.parse = [](PaddedLine line, WAFEvent& ev) { return ParseWAFAuditLineInto(line, ev); };
  h.cutLong = cutLongAuditLine;
  h.setOmitted = [](WAFEvent& ev, uint64_t omitted) { ev.MessagesOmitted = omitted; };
  h.record = [&](WAFEvent& ev) { seen.push_back({ev.ID, ev.Messages.size(), ev.MessagesOmitted}); };
  h.recordError = [&](const Error& err) {
    seen.push_back({"!", 0, 0});
    errors.push_back(err.message());
  };
  auto c = replayLines(dir.str("audit"), h, limit);
  const size_t kept = static_cast<size_t>(
      std::count_if(big.messageEnds.begin(), big.messageEnds.end(), [&](size_t end) { return end <= limit; }));
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, n);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].id, "good1");
  EXPECT_EQ(seen[0].messages, 2u);
  EXPECT_EQ(seen[0].omitted, 0u);
  EXPECT_EQ(seen[1].id, "big");
  EXPECT_EQ(seen[1].messages, kept);
  EXPECT_EQ(seen[1].omitted, n - kept);
  EXPECT_EQ(seen[2].id, "!");
  EXPECT_EQ(seen[3].id, "good2");
  EXPECT_EQ(seen[3].omitted, 0u);  // the reused event's count does not linger
  EXPECT_EQ(errors, std::vector<std::string>{lineTooLongError(limit).message() +
                                             ": no transaction object begins in the first " + std::to_string(limit) +
                                             " bytes"});
  EXPECT_EQ(c.lines, 4u);
  EXPECT_EQ(c.events, 3u);
  EXPECT_EQ(c.errors, 1u);
  EXPECT_EQ(c.cut, 1u);
}

// A directory, a FIFO without a writer, a device or a socket is one error,
// found without waiting on it; nothing is read.
TEST(LogPass, AnythingButARegularFileIsOneErrorWithoutBlocking) {
  TempDir dir;
  std::filesystem::create_directory(dir.str("d"));
  ASSERT_EQ(::mkfifo(dir.str("fifo").c_str(), 0644), 0);
  const std::string sock = dir.str("sock");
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
      {dir.str("d"), "directory"},
      {dir.str("fifo"), "FIFO"},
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
  writeFile(dir.str("bin"), data);
  Recorded r;
  auto c = replayLines(dir.str("bin"), handlersFor(r));
  EXPECT_EQ(c.lines, c.events + c.errors);
  // Up to the end of the last complete line.
  EXPECT_EQ(c.endOffset, static_cast<int64_t>(data.rfind('\n') + 1));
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
  writeFile(dir.str("l"), data);
  Recorded r;
  PassHandlers<std::string> h = handlersFor(r);
  auto parse = h.parse;
  h.parse = [parse](PaddedLine line, std::string& slot) {
    if (line.text.size() % 3 == 0 && line.text[5] == '7') std::this_thread::sleep_for(std::chrono::microseconds(200));
    return parse(line, slot);
  };
  auto c = replayLines(dir.str("l"), h);
  EXPECT_EQ(r.order, want);
  EXPECT_EQ(c.events, 3000u);
}

// A decoder or recorder that throws ends the pass with one error: the lines
// before the failing one are recorded, none after it, and nothing hangs.
TEST(LogPass, ThrowingHandlerEndsThePass) {
  TempDir dir;
  std::string data;
  for (int i = 0; i < 5000; ++i) data += "{\"n\":" + std::to_string(i) + "}\n";
  writeFile(dir.str("l"), data);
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
    auto c = replayLines(dir.str("l"), h);
    ASSERT_EQ(r.events.size(), 2000u);
    EXPECT_EQ(r.events.back(), "{\"n\":1999}");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], std::string(inRecord ? "record " : "read ") + dir.str("l") + ": boom");
    EXPECT_EQ(c.errors, 1u);
    EXPECT_EQ(c.events, 2000u);
  }
}

}  // namespace
}  // namespace qv
