// A fresh directory for one test, removed with everything in it when the
// object goes (directories a test made unreadable or unwritable included).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace qv::testing {

class TempDir {
 public:
  // Makes <system temporary directory>/<prefix>-XXXXXX.
  explicit TempDir(std::string_view prefix = "qv") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory.
  const std::filesystem::path& path() const { return path_; }
  // The directory, or `sub` inside it, as text.
  std::string str(std::string_view sub = {}) const {
    return sub.empty() ? path_.string() : (path_ / sub).string();
  }
  // Writes `content` to the file `name` inside the directory and returns its path.
  std::string write(std::string_view name, std::string_view content) const {
    const std::string p = str(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace qv::testing
