// File helpers for the log-reading tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/temp_dir.h"

namespace qv::testing {

// Rewrites an existing file in place, so it keeps its inode. The directory must already exist.
inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Creates the file if it is missing.
inline void appendFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << data;
}

// A missing file reads as an empty string.
inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A size beyond the end extends the file with zero bytes.
inline void truncateFile(const std::string& path, off_t size) { (void)::truncate(path.c_str(), size); }

}  // namespace qv::testing
