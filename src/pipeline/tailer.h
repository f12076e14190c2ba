// Following a growing JSON-lines log across rotations and truncations, with
// the read position kept in an offset file.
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
#include "pipeline/file_identity.h"
#include "pipeline/offset_file.h"
#include "pipeline/tail_gate.h"

namespace qv {

class AccessBatcher;
class State;
struct Config;

// Handles one complete, non-blank line (without its line end).
using LineHandler = std::function<void(std::string_view line)>;
// Handles a problem of the log: a read failure, an over-long line, a path
// that names no regular file, an incomplete last line left in a file closed
// or cut, a failed save without a SaveStatusHandler; may be empty.
using ErrorHandler = std::function<void(const Error& err)>;
// Called at the end of every poll, after the lines and errors it handled;
// may be empty.
using PollEndHandler = std::function<void()>;

// Told when saving the read position starts failing (with the error) and
// when a save succeeds again (with no error); may be empty.
using SaveStatusHandler = std::function<void(const Error& err)>;

// What a tailer counted since it was made.
struct TailFigures {
  uint64_t bytesRead = 0;  // bytes read from the log's files
  int64_t lagBytes = 0;    // bytes of the followed file past the read position at the last poll's end
  uint64_t rotations = 0;  // times the path came to name another file, or none
  uint64_t truncations = 0;        // times the followed file was cut or rewritten in place
  uint64_t truncationsUnread = 0;  // truncations whose cut content was found in no rotated copy
  uint64_t linesCut = 0;           // over-long lines, skipped or handed to a LongLine

  friend bool operator==(const TailFigures&, const TailFigures&) = default;
};

// Takes over a line longer than kMaxLineBytes instead of dropping it, piece
// by piece: begin() with the line's first kMaxLineBytes bytes, more() with
// each later piece (without the line end), end() when the line has ended,
// with the same first bytes, which it may use up. A tailer makes one per
// over-long line.
class LongLine {
 public:
  virtual ~LongLine() = default;
  virtual void begin(std::string_view first) = 0;
  virtual void more(std::string_view piece) = 0;
  virtual void end(std::string& first) = 0;
};
// Makes the taker of one over-long line.
using LongLineFactory = std::function<std::unique_ptr<LongLine>()>;

// Told the tailer's figures at the end of every poll; may be empty.
using FiguresHandler = std::function<void(const TailFigures& figures)>;

// Follows a log by the file its path names (device, inode), keeping that
// file open between polls. When the path comes to name another file (or
// none), the held file is read to its end, kept for at least one more poll
// (the writer may not have reopened yet), read again and closed; rotated
// copies of the log changed since the last poll that were never read (a
// rotation twice within one poll) are read from their first byte before the
// new file, which is read from its start. A file cut or rewritten in place
// (its size below the offset or its first bytes changed) is read again from
// its start, after the rest of its rotated copy when one is found. Each file
// has its own offset and incomplete last line; a file closed with one
// reports it as an error, never as a line. Only regular files are read.
//
// The offset of the followed file is saved after every line (offset file),
// and its identity and first bytes whenever they change (identity file
// beside it); both are written again at a poll's end that finds the offset
// file removed or replaced. `startAt`, when set, is where an earlier pass of this process
// (the start-up replay) stopped reading: the tailer starts there, whatever
// the offset file says, so no line is counted twice; when the path names
// another file than that pass read, the tailer starts at its first byte. Otherwise it continues
// at the stored offset in the stored file: when the path names another file
// now, or one whose first bytes changed, the stored file's rotated copy is
// read from the stored offset, then the path's file from its start. A first
// start (no offset) begins at the log's current end unless `fromBeginning`
// is set.
class Tailer {
 public:
  Tailer(std::string logPath, std::string offsetPath, bool fromBeginning, LineHandler onLine,
         ErrorHandler onError, std::optional<TailPosition> startAt = std::nullopt);
  ~Tailer();
  Tailer(const Tailer&) = delete;
  Tailer& operator=(const Tailer&) = delete;

  // Reads and handles every complete line appended since the last poll,
  // then calls the poll-end handler.
  void poll();
  // Sets the handler called at the end of every poll.
  void onPollEnd(PollEndHandler f) { onPollEnd_ = std::move(f); }
  // Sets the handler told of failed and recovered saves of the read position;
  // without one, a failure is reported once through the error handler.
  void onSaveStatus(SaveStatusHandler f) { onSaveStatus_ = std::move(f); }
  // Hands every later over-long line to a LongLine made by `f` instead of
  // dropping it with an error.
  void onLongLine(LongLineFactory f) { onLongLine_ = std::move(f); }
  // Makes every poll pass through `gate`: nothing is read while a replay
  // holds it, and the next poll continues where the replay stopped.
  void pauseWith(std::shared_ptr<TailGate> gate);

  // Byte position of the next read in the followed file (includes a pending
  // incomplete line); 0 while no file is followed.
  int64_t offset() const { return current_.offset; }
  // Bytes of the followed file's incomplete last line held in memory.
  size_t pendingBytes() const { return current_.pending.size(); }
  // What the tailer counted so far (for the polling thread, or through a
  // FiguresHandler).
  const TailFigures& figures() const { return figures_; }

 private:
  // One file being read: the followed one, or one being drained.
  struct File {
    int fd = -1;
    FileID id;
    std::string name;  // the path it was found under
    int64_t offset = 0;
    int64_t saved = 0;  // end of the last line taken (what the offset file holds)
    std::string pending;
    bool skipping = false;  // discarding the rest of an over-long line
    std::unique_ptr<LongLine> longLine;  // taking the rest of an over-long line (with skipping)
    std::string head;       // its first bytes, up to kHeadBytes
    int64_t size = -1;      // size and change time at the last look (followed file)
    struct timespec mtime {};
    int polls = 0;       // polls it was drained in since the path moved on
    bool quiet = false;  // the last of them found nothing new

    File() = default;
    File(File&& o) noexcept;
    File& operator=(File&& o) noexcept;
    ~File();
    bool open() const { return fd >= 0; }
  };
  // A file read earlier and closed, and how far.
  struct Seen {
    FileID id;
    std::string head;
    int64_t offset = 0;
    bool skipping = false;  // the offset lies inside an over-long line
  };
  // A problem with what the path names, reported once until it changes.
  struct PathProblem {
    FileID id;
    std::string message;
    friend bool operator==(const PathProblem&, const PathProblem&) = default;
  };

  void start(bool fromBeginning, std::optional<TailPosition> startAt);
  // Opens `path` into `f` (offset 0); false with `err` set when it cannot.
  static bool openFile(const std::string& path, File& f, Error& err);
  // Opens into `f` the most recently changed rotated copy of the log, not
  // one already held, for which `fits` (given it open) holds.
  bool findCopy(const std::function<bool(const RotatedFile& c, int fd)>& fits, File& f) const;
  void readNew();
  // Opens what the path names as the followed file; false when it cannot.
  bool openCurrent();
  // Notices a followed file cut or rewritten in place.
  void checkInPlace(const struct stat& st);
  void truncated();
  // Adds rotated copies changed since `since` that were never read to the
  // files drained before the followed one.
  void addRotatedCopies(struct timespec since);
  void drain();
  // Reads `f` from its offset to its end; false when a read failed.
  bool readFile(File& f, bool followed);
  // Handles one piece of input; `complete` when it ends with a newline.
  void take(File& f, std::string_view piece, bool complete, bool followed);
  // Hands a finished over-long line to its taker and forgets it.
  void endLongLine(File& f);
  // Closes a drained file, reporting an incomplete last line, and remembers it.
  void close(File& f);
  // Where reading a file found again begins: a handed-over or remembered
  // position, or 0.
  int64_t resumeAt(const File& f) const;
  void takeHandoff();
  void pathProblem(PathProblem p, const Error& err);
  void savePosition(int64_t offset);
  void saveIdentity();
  void noteSave(const Error& err);
  // Retries failed saves and tells the owner what changed.
  void finishSaves();
  void tellSaveStatus();
  void updateLag();
  void reportError(const Error& err) const;

  std::string logPath_;
  std::string markPath_;
  OffsetFile offsetFile_;
  LineHandler onLine_;
  ErrorHandler onError_;
  PollEndHandler onPollEnd_;
  SaveStatusHandler onSaveStatus_;
  LongLineFactory onLongLine_;
  File current_;
  std::vector<File> draining_;  // oldest first
  std::vector<Seen> seen_;      // oldest first, bounded
  FileID lastPathId_;           // what the path named at the last poll
  bool followed_ = false;       // a file was followed before
  struct timespec lastPollStart_ {};
  std::optional<PathProblem> problem_;
  bool pathTroubled_ = false;  // a problem was met in this poll
  // Saving: what is to be stored, whether a save failed, and news for the owner.
  int64_t savedOffset_ = 0;
  bool offsetDirty_ = false;
  bool markDirty_ = false;
  bool saveFailing_ = false;
  std::optional<Error> saveNews_;
  std::shared_ptr<TailGate> gate_;
  uint64_t gateResumes_ = 0;
  std::vector<TailPosition> handoff_;  // positions a replay handed over, for one poll
  TailFigures figures_;
  std::vector<char> buf_;
};

// What a followed log may be given besides its line and error handlers;
// every member may be empty.
struct TailHooks {
  PollEndHandler onPollEnd;
  SaveStatusHandler onSaveStatus;
  FiguresHandler onFigures;  // called after onPollEnd
  std::shared_ptr<TailGate> gate;
  LongLineFactory onLongLine;  // none: an over-long line is dropped with an error
};

// Follows `logPath`: one poll at once, then one per second, until `stop` is
// requested (checked between polls).
void tailJSONL(const std::stop_token& stop, const std::string& logPath, const std::string& offsetPath,
               bool fromBeginning, LineHandler onLine, ErrorHandler onError,
               std::optional<TailPosition> startAt = std::nullopt, TailHooks hooks = {});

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

// The audit tailer's taker of over-long lines: the line is cut after its
// last complete value within its first bytes (between whole rule messages)
// and recorded as an event with the count of messages left out, as a replay
// records it; a line that gives no event is one parse error.
LongLineFactory auditLongLines(State& state);

// How the run starts a tailer: where a start-up replay of this process
// stopped reading the log (see Tailer), and the gate a replay pauses the
// tailers with (none: never paused).
struct TailerStart {
  std::optional<TailPosition> startAt;
  std::shared_ptr<TailGate> gate;
};

// Follows AccessLogPath into `state` (accessTailHandlers: a poll's lines are
// recorded in batches, all of them by the poll's end) until `stop` is
// requested.
void startAccessTailer(const std::stop_token& stop, std::shared_ptr<State> state, Config cfg,
                       TailerStart how = {});

// The same for AuditLogPath (ParseWAFAuditLine, RecordWAFEvent, RecordAuditParseError).
void startAuditTailer(const std::stop_token& stop, std::shared_ptr<State> state, Config cfg,
                      TailerStart how = {});

}  // namespace qv
