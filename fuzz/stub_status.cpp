// Fuzzes the stub_status page parser: any bytes, no crash, and a page that
// parses fully renders back to the same counters.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nginx/stub_status.h"

// Parses the input as a status page, prints the counters it got as a fresh page and parses that,
// aborting if the second parse fails or a counter differs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [s, err] = qv::ParseNginxStubStatus(text);
  // Up must be set even when parsing failed, so this is checked before the error return.
  if (!s.Up) std::abort();
  if (!err.ok()) return 0;
  std::string page = "Active connections: " + std::to_string(s.Active) + " \nserver accepts handled requests\n " +
                     std::to_string(s.Accepts) + " " + std::to_string(s.Handled) + " " + std::to_string(s.Requests) +
                     " \nReading: " + std::to_string(s.Reading) + " Writing: " + std::to_string(s.Writing) +
                     " Waiting: " + std::to_string(s.Waiting) + " \n";
  // The round trip compares counters, not text, so the input need not match this layout byte for
  // byte.
  auto [again, err2] = qv::ParseNginxStubStatus(page);
  if (!err2.ok() || again.Active != s.Active || again.Accepts != s.Accepts || again.Handled != s.Handled ||
      again.Requests != s.Requests || again.Reading != s.Reading || again.Writing != s.Writing ||
      again.Waiting != s.Waiting) {
    std::abort();
  }
  return 0;
}
