// Lines of any length read under a small limit (1 to 32 bytes, from the
// first input byte): the reader hands every byte on exactly once, a long
// line as its first bytes and then its rest, with consumed() exact; a full
// pass cuts every long line in its place, goes on after it, and leaves an
// unterminated last line unread.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_reader.h"
#include "base/strings.h"
#include "pipeline/log_pass.h"

namespace {

std::string tempFile() {
  static std::string path = [] {
    char tmpl[] = "/tmp/qv-fuzz-long-XXXXXX";
    return std::string(::mkdtemp(tmpl)) + "/log";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t limit = 1 + data[0] % 32;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string path = tempFile();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);

  // The lines as the file holds them; whether the last one has its newline.
  std::vector<std::string_view> want;
  size_t start = 0;
  for (size_t nl = bytes.find('\n'); nl != std::string_view::npos; nl = bytes.find('\n', start)) {
    want.push_back(bytes.substr(start, nl - start));
    start = nl + 1;
  }
  const bool unterminated = start < bytes.size();
  if (unterminated) want.push_back(bytes.substr(start));

  // The reader.
  FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) std::abort();
  {
    qv::LineReader lr(::fileno(in), path, limit, qv::LongLines::Pieces);
    std::string_view line;
    size_t i = 0;
    int64_t offset = 0;
    for (;;) {
      const auto st = lr.next(line);
      if (st == qv::LineReader::Status::End) break;
      if (st == qv::LineReader::Status::Failed || i >= want.size()) std::abort();
      const bool last = i + 1 == want.size();
      if (st == qv::LineReader::Status::Line) {
        if (line != want[i] || line.size() >= limit) std::abort();
        if (lr.lineEnded() != !(last && unterminated)) std::abort();
        offset += static_cast<int64_t>(line.size()) + (lr.lineEnded() ? 1 : 0);
      } else {
        if (line.size() != limit || want[i].size() < limit || want[i].substr(0, limit) != line) std::abort();
        if (lr.consumed() != offset + static_cast<int64_t>(limit)) std::abort();
        std::string rest;
        const auto end = lr.skipRest([&](std::string_view p) {
          if (p.empty() || p.size() > limit) std::abort();
          rest.append(p);
        });
        if (end != (last && unterminated ? qv::LineReader::Status::End : qv::LineReader::Status::Line)) std::abort();
        if (rest != want[i].substr(limit)) std::abort();
        offset += static_cast<int64_t>(want[i].size()) + (end == qv::LineReader::Status::Line ? 1 : 0);
      }
      if (lr.consumed() != offset) std::abort();
      ++i;
    }
    if (i != want.size() || offset != static_cast<int64_t>(bytes.size())) std::abort();
  }
  std::fclose(in);

  // A full pass whose cutting handler keeps a long line's first byte and
  // notes the length of its rest.
  std::vector<std::string> got, expected;
  qv::PassHandlers<std::string> h;
  h.parse = [](qv::PaddedLine l, std::string& slot) {
    slot.assign(l.text);
    return qv::Error{};
  };
  h.record = [&](std::string& l) { got.push_back(l); };
  h.recordError = [&](const qv::Error& e) { got.push_back("!" + e.message()); };
  h.cutLong = [](std::string& text, size_t from, const qv::LineRest& rest, uint64_t& omitted) -> qv::Error {
    uint64_t n = 0;
    rest([&](std::string_view p) { n += p.size(); });
    omitted = n;
    text.resize(from + 1);
    return {};
  };
  h.setOmitted = [](std::string& slot, uint64_t omitted) { slot += "#" + std::to_string(omitted); };
  const auto counts = qv::replayLines(path, h, limit);
  const size_t complete = want.size() - (unterminated ? 1 : 0);
  for (size_t i = 0; i < complete; ++i) {
    if (want[i].size() >= limit) {
      expected.push_back(std::string(want[i].substr(0, 1)) + "#" + std::to_string(want[i].size() - limit));
    } else if (std::string_view t = qv::trimSpace(want[i]); !t.empty()) {
      expected.emplace_back(t);
    }
  }
  if (got != expected || counts.lines != expected.size() || counts.errors != 0) std::abort();
  const size_t lastNL = bytes.rfind('\n');
  if (counts.endOffset != (lastNL == std::string_view::npos ? 0 : static_cast<int64_t>(lastNL + 1))) std::abort();
  return 0;
}
