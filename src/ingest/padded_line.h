// A log line whose storage runs on past its end, so that a JSON decoder can
// read it where it lies instead of copying it into a padded buffer first.
#pragma once

#include <cstddef>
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

}  // namespace qv
