// Log bytes arriving in two writes: the tailer must hand out exactly the
// complete non-blank lines a full pass reads (trimmed alike), keep the
// unterminated rest pending, and read any offset-file content safely.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"
#include "pipeline/log_pass.h"
#include "pipeline/tailer.h"

namespace {

std::string tempDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/qv-fuzz-tail-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  return dir;
}

void writeAll(const std::string& path, const char* data, size_t n, bool append) {
  std::FILE* f = std::fopen(path.c_str(), append ? "ab" : "wb");
  if (!f) std::abort();
  if (n) std::fwrite(data, 1, n, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = tempDir();
  const std::string log = dir + "/log", off = dir + "/offset";
  const char* bytes = reinterpret_cast<const char*>(data);

  // Any content as an offset file.
  writeAll(off, bytes, size, false);
  int64_t loaded = qv::loadOffset(off);
  if (loaded < 0) __builtin_trap();
  ::unlink(off.c_str());

  size_t cut = size ? static_cast<uint8_t>(data[0]) % (size + 1) : 0;
  writeAll(log, bytes, cut, false);
  std::vector<std::string> tailed;
  {
    qv::Tailer t(log, off, true, [&](std::string_view l) { tailed.emplace_back(qv::trimSpace(l)); }, nullptr);
    t.poll();
    writeAll(log, bytes + cut, size - cut, true);
    t.poll();
    if (t.offset() != static_cast<int64_t>(size)) __builtin_trap();
  }

  std::vector<std::string> replayed;
  qv::PassHandlers<std::string> h;
  h.parse = [](qv::PaddedLine l, std::string& slot) {
    slot.assign(l.text);
    return qv::Error{};
  };
  h.record = [&](std::string& l) { replayed.push_back(l); };
  h.recordError = [](const qv::Error&) {};
  auto counts = qv::replayLines(log, h);
  // Like the tailer, the pass leaves an unterminated last line unread.
  std::string_view all(bytes, size);
  auto lastNL = all.rfind('\n');
  const int64_t complete = lastNL == std::string_view::npos ? 0 : static_cast<int64_t>(lastNL + 1);
  if (counts.endOffset != complete) __builtin_trap();
  if (tailed != replayed) __builtin_trap();
  ::unlink(log.c_str());
  ::unlink(off.c_str());
  ::unlink(qv::markPathFor(off).c_str());
  return 0;
}
