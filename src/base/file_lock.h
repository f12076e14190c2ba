// An advisory lock on a file, held by one process at a time.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace qv {

// Holds an exclusive advisory lock (flock) on a file until it is destroyed.
class FileLock {
 public:
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Creates `path` when missing (0644), takes its lock without waiting and
  // writes this process's id into it. Errors: "<path> is locked by another
  // process" (with its id when the file names one), or the failed operation.
  static Result<std::unique_ptr<FileLock>> acquire(const std::string& path);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace qv
