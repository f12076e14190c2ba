// Small file-system path helpers.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// `dir` joined with `name` by one '/' (`name` alone when `dir` is empty).
std::string joinPath(std::string_view dir, std::string_view name);

// True when `path` exists and is not a directory.
bool fileExists(const std::string& path);

}  // namespace qv
