// Deterministic generator of realistic nginx access-log lines (the agent's
// JSON schema) and ModSecurity JSON audit-log lines, for benchmarks and load
// tests. The same seed always gives the same lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::bench {

// What the access lines look like: ordinary traffic (a few hundred hosts,
// about 34,000 client addresses), or a scanner's hostile traffic whose every
// line names a new host (which is also its server label) from a random client
// address, all reaching the default server (one site and upstream pool).
enum class Traffic : uint8_t { Ordinary, Hostile };

class LogGenerator {
 public:
  explicit LogGenerator(uint64_t seed = 1, Traffic traffic = Traffic::Ordinary);

  // One access-log line (about 1 KB, no line end).
  std::string accessLine();
  // One audit-log transaction (no line end).
  std::string auditLine();
  // One audit-log transaction of a form POST whose arguments each matched a
  // rule: `messages` rule messages of about 1.7 KB, then the anomaly score's
  // (3,500 make a line of about 7 MB).
  std::string largeAuditLine(size_t messages);

 private:
  uint64_t next();
  uint64_t below(uint64_t n) { return next() % n; }
  std::string clientAddress();
  std::string host();
  std::string newHost();        // a host no earlier line named
  std::string randomAddress();  // any unicast IPv4 address
  std::string hexID();
  std::string timestamp();
  std::string uri();

  uint64_t state_;
  Traffic traffic_;
  uint64_t lines_ = 0;  // access lines made so far
  int64_t clock_ = 1797332623;  // seconds, advances with the lines
  int32_t millis_ = 0;
};

// `n` access-log lines from `seed`.
std::vector<std::string> generateAccessLines(size_t n, uint64_t seed = 1, Traffic traffic = Traffic::Ordinary);

// `n` audit-log lines from `seed`.
std::vector<std::string> generateAuditLines(size_t n, uint64_t seed = 1);

}  // namespace qv::bench
