// bench_gen_logs --access N --audit M --out DIR [--seed S] [--hostile]
// Writes DIR/access.jsonl and DIR/audit.jsonl with deterministic lines;
// --hostile gives every access line a new host and a random client address.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "gen_logs.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: bench_gen_logs --access N --audit M --out DIR [--seed S] [--hostile]\n");
  return 2;
}

// One generator serves the whole file, so its state carries from line to line and the same seed
// and count give the same lines. An existing file is truncated; a count of 0 leaves it empty.
bool writeLines(const std::string& path, size_t n, bool access, uint64_t seed, qv::bench::Traffic traffic) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  qv::bench::LogGenerator g(seed, traffic);
  for (size_t i = 0; i < n; ++i) f << (access ? g.accessLine() : g.auditLine()) << '\n';
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  size_t access = 0, audit = 0;
  uint64_t seed = 1;
  std::string out;
  qv::bench::Traffic traffic = qv::bench::Traffic::Ordinary;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--hostile") {
      traffic = qv::bench::Traffic::Hostile;
      continue;
    }
    // Every option except --hostile takes a value, so this check is what keeps each ++i below
    // inside argv.
    if (i + 1 >= argc) return usage();
    char* end = nullptr;
    if (a == "--access") {
      access = std::strtoull(argv[++i], &end, 10);
    } else if (a == "--audit") {
      audit = std::strtoull(argv[++i], &end, 10);
    } else if (a == "--seed") {
      seed = std::strtoull(argv[++i], &end, 10);
    } else if (a == "--out") {
      out = argv[++i];
      // The end pointer stays null for --out, so falling through to the number check would reject
      // a valid path.
      continue;
    } else {
      return usage();
    }
    // A value must be a number to its last character: "10k" stops at 'k' and ends in the usage
    // text.
    if (end == nullptr || *end != '\0') return usage();
  }
  if (out.empty()) return usage();
  // The audit log takes the next seed (2 by default) and stays ordinary even with --hostile. If
  // the access log fails, the audit log is not started.
  if (!writeLines(out + "/access.jsonl", access, true, seed, traffic) ||
      !writeLines(out + "/audit.jsonl", audit, false, seed + 1, qv::bench::Traffic::Ordinary)) {
    std::fprintf(stderr, "bench_gen_logs: cannot write to %s\n", out.c_str());
    return 1;
  }
  return 0;
}
