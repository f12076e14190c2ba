// A log line whose storage runs on past its end, so that a JSON decoder can
// read it where it lies instead of copying it into a padded buffer first.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace qv {

// Readable bytes a PaddedLine guarantees after its last byte.
inline constexpr size_t kLinePadding = 64;

// A line followed in memory by at least kLinePadding readable bytes. Their
// values do not matter (they may be the next line): decoders read them but
// never let them change a result.
struct PaddedLine {
  std::string_view text;
};

// Where a decoder reads `line` from: the line itself when `padded`, else
// (and for an empty view, which may point nowhere) a copy at the start of
// `buf`, which grows to hold kLinePadding bytes more and never shrinks. The
// bytes after the copy are left from earlier, longer lines.
inline const char* paddedBytes(std::string_view line, bool padded, std::string& buf) {
  if (padded && !line.empty()) return line.data();
  const size_t need = line.size() + kLinePadding;
  if (buf.size() < need) buf.resize(need);
  if (!line.empty()) std::memcpy(buf.data(), line.data(), line.size());
  return buf.data();
}

}  // namespace qv
