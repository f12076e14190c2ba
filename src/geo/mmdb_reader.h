// In-process reads of one MaxMind database through libmaxminddb.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv {

// One database file, opened on first use and kept open. The file is checked
// with one stat() when a lookup comes more than `recheck` after the last
// check (1 second by default, 0 = before every lookup); when its device,
// inode, size or modification time changed (the file was replaced), it is
// opened again.
// Lookups from several threads run in parallel; a reopen never disturbs a
// lookup still using the previous handle.
class MMDBReader {
 public:
  explicit MMDBReader(std::string path, std::chrono::steady_clock::duration recheck = std::chrono::seconds(1));
  ~MMDBReader();
  MMDBReader(const MMDBReader&) = delete;
  MMDBReader& operator=(const MMDBReader&) = delete;

  // A data path such as {"country", "iso_code"}.
  using DataPath = std::vector<const char*>;

  // The value of each data path for `ip`, as text (strings as they are,
  // integers in decimal). A path without a value (address not in the
  // database, key missing) gets an error. The call itself fails when the
  // database cannot be opened or the address is not accepted.
  Result<std::vector<Result<std::string>>> lookup(const std::string& ip, const std::vector<DataPath>& paths);

  // True when the file exists and is not a directory (as of the last check).
  bool exists();

  const std::string& path() const { return path_; }

 private:
  struct Handle;
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const Identity& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  Result<std::shared_ptr<Handle>> current();
  // Checks the file again when the last check is older than recheck_.
  void refresh();

  std::string path_;
  std::chrono::steady_clock::duration recheck_;
  std::mutex mu_;
  std::shared_ptr<Handle> handle_;
  Identity identity_;  // of the open handle
  // The last check: when, whether the file was there, its identity or errno.
  bool checked_ = false;
  std::chrono::steady_clock::time_point checkedAt_;
  bool exists_ = false;
  int statErrno_ = 0;
  Identity seen_;
};

}  // namespace qv
