// Lookup program output: parseMMDBLookup over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "geo/geo_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = qv::parseMMDBLookup(in);
  // The value is always a piece of the input with quotes unescaped: never longer.
  if (out.size() > in.size()) __builtin_trap();
  return 0;
}
