// Exporter argument files: arbitrary bytes as one file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "memory_file.h"
#include "observers/exporter.h"

// Reads the input back through a memory file as arguments and aborts if one is empty or still
// holds a space, tab, CR or LF.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::MemoryFile file("exporter.args", data, size);
  if (file.fd() < 0) return 0;
  auto [args, err] = qv::readArgsFile(file.path());
  size_t total = 0;
  for (const auto& a : args) {
    if (a.empty()) std::abort();
    for (char c : a) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') std::abort();
    }
    total += a.size();
  }
  // Splitting may drop bytes but must not add them.
  if (total > size) std::abort();
  (void)err;
  return 0;
}
