// Files built into the binary (see cmake/embed_files.cmake).
#pragma once

#include <span>
#include <string_view>

namespace qv {

// One file as it was when the binary was built.
struct EmbeddedFile {
  std::string_view name;   // its file name ("index.html")
  std::string_view bytes;  // its whole content
};

// The dashboard's files, from src/api/ui/, "index.html" first.
std::span<const EmbeddedFile> dashboardFiles();

}  // namespace qv
