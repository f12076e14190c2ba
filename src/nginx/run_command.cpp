/*
 * Runs an external command under whichever bound ends first, the call's own limit or the caller's
 * context, and turns the process result into trimmed output plus an error. An OpContext carries a
 * stop token and an optional steady-clock deadline; runCommand merges that deadline with its limit
 * and hands the result and the token to runProcess.
 */
#include "nginx/run_command.h"

#include <algorithm>

#include "base/process.h"
#include "base/strings.h"

namespace qv {

using Clock = std::chrono::steady_clock;

OpContext OpContext::withTimeout(std::stop_token s, std::chrono::nanoseconds limit) {
  return OpContext(std::move(s), Clock::now() + std::chrono::duration_cast<Clock::duration>(limit));
}

Error OpContext::err() const {
  // Cancellation is tested first, so a context both stopped and past its deadline reports "context
  // canceled".
  if (stop.stop_requested()) return Error::make("context canceled");
  if (deadline && Clock::now() >= *deadline) return Error::make("context deadline exceeded");
  return {};
}

std::string formatArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); i++) {
    if (i) out += ' ';
    out += args[i];
  }
  out += "]";
  return out;
}

namespace {
// Output kept from one command; more than any nginx test or reload prints,
// small enough that a runaway child cannot exhaust memory.
constexpr size_t kCommandOutputLimit = 8 << 20;
}  // namespace

Result<std::string> runCommand(const OpContext& ctx, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit) {
  if (args.empty()) return {"", Error::make("empty command")};
  const auto start = Clock::now();
  Clock::time_point deadline = start + limit;
  if (ctx.deadline && *ctx.deadline < deadline) deadline = *ctx.deadline;
  auto timedOut = [&] { return Error::make("command timed out: " + formatArgs(args)); };
  // A passed context deadline or a limit of zero ends here, before a process is started.
  if (start >= deadline) return {"", timedOut()};

  ProcessOptions opt;
  // Rounding up keeps a remainder of 0.3 ms from becoming a timeout of 0.
  opt.timeout = std::max(std::chrono::milliseconds(1),
                         std::chrono::ceil<std::chrono::milliseconds>(deadline - start));
  opt.stop = ctx.stop;
  opt.combineOutput = true;
  opt.outputLimit = kCommandOutputLimit;
  ProcessResult r = runProcess(args, opt);
  std::string output(trimSpace(r.output));

  // An error seen at or after the deadline also counts as a timeout, unless the run was cancelled.
  if (r.timedOut || (!r.error.ok() && !r.cancelled && Clock::now() >= deadline)) return {output, timedOut()};
  if (!r.error.ok()) {
    if (!output.empty()) return {output, Error::make(r.error.message() + ": " + output)};
    return {output, r.error};
  }
  return {output, {}};
}

}  // namespace qv
