// Exporter argument files: arbitrary bytes as one file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "observers/exporter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("exporter.args", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  auto [args, err] = qv::readArgsFile("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  size_t total = 0;
  for (const auto& a : args) {
    if (a.empty()) std::abort();
    for (char c : a) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') std::abort();
    }
    total += a.size();
  }
  if (total > size) std::abort();
  (void)err;
  return 0;
}
