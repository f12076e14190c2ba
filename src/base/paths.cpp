/*
 * Path text is joined without normalising, so "a/" and "/b" give "a//b", while the existence test
 * follows symbolic links through stat.
 */
#include "base/paths.h"

#include <sys/stat.h>

namespace qv {

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty()) return std::string(name);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool fileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace qv
