// Short external commands (nginx test, reload, version) run under a caller's
// deadline and cancellation, with their combined output.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv {

// The caller's bound on one operation: cancellation (client gone, agent
// stopping) and an optional deadline. Every command and wait it reaches
// ends when either fires.
struct OpContext {
  std::stop_token stop{};
  std::optional<std::chrono::steady_clock::time_point> deadline{};

  OpContext() = default;
  // Cancellation only, no deadline.
  OpContext(std::stop_token s) : stop(std::move(s)) {}  // NOLINT: implicit on purpose
  OpContext(std::stop_token s, std::chrono::steady_clock::time_point d) : stop(std::move(s)), deadline(d) {}

  // A context that also ends `limit` from now.
  static OpContext withTimeout(std::stop_token s, std::chrono::nanoseconds limit);

  // "context canceled" once stopped, "context deadline exceeded" once the
  // deadline passed, else no error.
  Error err() const;
};

// The argument list as its words in square brackets: "[/usr/sbin/nginx -t]".
std::string formatArgs(const std::vector<std::string>& args);

// Runs args[0] with the remaining arguments within `limit` (and the context),
// capturing standard output and standard error together. Returns the output
// trimmed of surrounding white space in every case, and the error:
// "empty command"; "command timed out: [args]" when a deadline ended it;
// "<process error>: <output>" for a failure with output; the process error
// alone ("exit status 1", "signal: killed", start failure) without output.
Result<std::string> runCommand(const OpContext& ctx, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit);

}  // namespace qv
