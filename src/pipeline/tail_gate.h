// Pausing the tailers for a full replay, and handing each one the place the
// replay reached in the file it follows.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "pipeline/file_identity.h"

namespace qv {

// Where a pass over a log stopped: the file it read and the byte after the
// last line it took.
struct TailPosition {
  FileID file;
  int64_t offset = 0;
};

// Shared by the tailers and the replay. A poll enters the gate (any number
// at once); a replay pauses it, which waits for the polls in progress to end
// and makes later polls read nothing until it resumes. One pause at a time:
// a second pause() waits for the first one's resume().
class TailGate {
 public:
  // Waits until no poll is in progress and no other pause holds the gate,
  // then holds it: polls read nothing until resume().
  void pause();
  // Ends the pause; each tailer continues from the position in `reached`
  // that names a file it follows (other files keep the tailer's own place).
  void resume(std::vector<TailPosition> reached = {});

  // Starts a poll; false (the poll reads nothing) while paused.
  bool enter();
  // Ends a poll that enter() let in.
  void leave();
  // How many pauses have ended; a tailer takes the positions once per change.
  uint64_t resumes() const;
  // The positions handed over by the last resume().
  std::vector<TailPosition> reached() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool paused_ = false;
  int polling_ = 0;
  uint64_t resumes_ = 0;
  std::vector<TailPosition> reached_;
};

// A pause held for a scope: it resumes without positions if resume() was not
// called, so the tailers never stay stopped.
class TailPause {
 public:
  explicit TailPause(TailGate& gate) : gate_(gate) { gate_.pause(); }
  ~TailPause() {
    if (!resumed_) gate_.resume();
  }
  TailPause(const TailPause&) = delete;
  TailPause& operator=(const TailPause&) = delete;

  // Ends the pause, handing over where the replay stopped in each log.
  void resume(std::vector<TailPosition> reached) {
    if (resumed_) return;
    resumed_ = true;
    gate_.resume(std::move(reached));
  }

 private:
  TailGate& gate_;
  bool resumed_ = false;
};

}  // namespace qv
