// Following a growing JSON-lines log, with the read position kept in an offset file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pipeline/offset_file.h"

namespace qv {

class AccessBatcher;
class State;
struct Config;

// Handles one complete, non-blank line (without its line end).
using LineHandler = std::function<void(std::string_view line)>;
// Handles a read failure or an over-long line; may be empty.
using ErrorHandler = std::function<void(const Error& err)>;
// Called at the end of every poll, after the lines and errors it handled;
// may be empty.
using PollEndHandler = std::function<void()>;

// One tailer's state: the log, its offset, the incomplete last line.
// `startAt`, when set, is where an earlier pass of this process (the start-up
// replay) stopped reading: the tailer starts there, whatever the offset file
// says, so no line is counted twice. Otherwise it starts at the stored offset,
// or on a first start (no offset) at the log's current end unless
// `fromBeginning` is set.
class Tailer {
 public:
  Tailer(std::string logPath, std::string offsetPath, bool fromBeginning, LineHandler onLine,
         ErrorHandler onError, std::optional<int64_t> startAt = std::nullopt);

  // Reads and handles every complete line appended since the last poll,
  // then calls the poll-end handler.
  void poll();
  // Sets the handler called at the end of every poll.
  void onPollEnd(PollEndHandler f) { onPollEnd_ = std::move(f); }

  // Byte position of the next read (includes a pending incomplete line).
  int64_t offset() const { return offset_; }
  // Bytes of the incomplete last line held in memory.
  size_t pendingBytes() const { return pending_.size(); }

 private:
  // Handles one piece of input; `complete` when it ends with a newline.
  void take(std::string_view piece, bool complete);
  void readNew();
  void reportError(const Error& err) const;

  std::string logPath_;
  OffsetFile offsetFile_;
  LineHandler onLine_;
  ErrorHandler onError_;
  PollEndHandler onPollEnd_;
  int64_t offset_ = 0;
  std::string pending_;
  bool skipping_ = false;  // discarding the rest of an over-long line
  std::vector<char> buf_;
};

// Follows `logPath`: one poll at once, then one per second, until `stop` is
// requested (checked between polls).
void tailJSONL(const std::stop_token& stop, const std::string& logPath, const std::string& offsetPath,
               bool fromBeginning, LineHandler onLine, ErrorHandler onError,
               std::optional<int64_t> startAt = std::nullopt, PollEndHandler onPollEnd = {});

// Offset file names of the two tailers, inside StateDir.
inline constexpr std::string_view kAccessOffsetFile = "access.offset";
inline constexpr std::string_view kAuditOffsetFile = "audit.offset";

// The access tailer's handlers: each line is decoded into the batcher's
// next event and added to it with the decoder's error, if any; read
// failures and over-long lines are added as errors, so the store sees
// everything in log order; the poll's end records what the batcher holds.
struct AccessTailHandlers {
  std::shared_ptr<AccessBatcher> batcher;
  LineHandler onLine;
  ErrorHandler onError;
  PollEndHandler onPollEnd;
};
AccessTailHandlers accessTailHandlers(State& state, const std::string& schema);

// The audit tailer's line handler: decodes each line into one reused event
// and records it, or the decoder's error, in `state`.
LineHandler auditLineHandler(State& state);

// Follows AccessLogPath into `state` (accessTailHandlers: a poll's lines are
// recorded in batches, all of them by the poll's end) until `stop` is
// requested. `startAt`: where a start-up replay of this process stopped
// reading the log (see Tailer).
void startAccessTailer(const std::stop_token& stop, std::shared_ptr<State> state, Config cfg,
                       std::optional<int64_t> startAt = std::nullopt);

// The same for AuditLogPath (ParseWAFAuditLine, RecordWAFEvent, RecordAuditParseError).
void startAuditTailer(const std::stop_token& stop, std::shared_ptr<State> state, Config cfg,
                      std::optional<int64_t> startAt = std::nullopt);

}  // namespace qv
