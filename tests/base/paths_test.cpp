/*
 * Checks how a directory and a file name are joined, and that fileExists accepts a regular file
 * but not a directory, a missing path or an empty one.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace qv {
namespace {

TEST(Paths, JoinPathPutsOneSlashBetween) {
  // An empty directory adds no slash, so the name stays relative; "/" already ends in one and
  // gives "/x", not "//x".
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"/var/lib/qv", "access.offset", "/var/lib/qv/access.offset"},
      {"/var/lib/qv/", "access.offset", "/var/lib/qv/access.offset"},
      {"", "access.offset", "access.offset"},
      {"/", "x", "/x"},
      {"rel", "x", "rel/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

TEST(Paths, FileExistsOnlyForThingsThatAreNotDirectories) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("qv-paths-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "f").string();
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(fileExists(file));
  EXPECT_FALSE(fileExists(dir.string()));
  EXPECT_FALSE(fileExists((dir / "missing").string()));
  EXPECT_FALSE(fileExists(""));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv
