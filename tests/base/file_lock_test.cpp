/*
 * Exercises the lock file through its whole life: taken, refused to a second holder, released, and
 * taken again. Release is tested both by destroying the holder and by killing the process that
 * owns it. The fixture gives the tests a directory that is removed afterwards.
 */
#include "base/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qv {
namespace {

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's lock files.
    dir_ = std::filesystem::temp_directory_path() / ("qv-lock-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "agent.lock").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string contents() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(FileLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  auto first = FileLock::acquire(path_);
  ASSERT_TRUE(first.ok()) << first.error.message();
  EXPECT_EQ(contents(), std::to_string(::getpid()) + "\n");

  // The refusal applies within one process too, so the pid reported here is the test's own.
  auto second = FileLock::acquire(path_);
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.value, nullptr);
  EXPECT_EQ(second.error.message(), path_ + " is locked by another process (pid " + std::to_string(::getpid()) + ")");

  first.value.reset();
  auto third = FileLock::acquire(path_);
  EXPECT_TRUE(third.ok()) << third.error.message();
}

TEST_F(FileLockTest, LockEndsWithTheProcessThatHeldIt) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child keeps the lock while it sleeps in pause(). SIGKILL runs no destructors, so the
    // release seen later comes from the process ending.
    auto held = FileLock::acquire(path_);
    char c = held.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried to lock; without this the parent could get there first.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto refused = FileLock::acquire(path_);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.error.message().find("(pid " + std::to_string(child) + ")"), std::string::npos)
      << refused.error.message();

  ::kill(child, SIGKILL);
  // kill() only sends the signal. Waiting for the child ensures it is gone before the lock is
  // tried again.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  auto taken = FileLock::acquire(path_);
  EXPECT_TRUE(taken.ok()) << taken.error.message();
}

TEST_F(FileLockTest, UnusableDirectoryIsAnError) {
  // The parent directory does not exist, and acquire reports the failed open rather than creating
  // it.
  auto r = FileLock::acquire((dir_ / "missing" / "agent.lock").string());
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.message().find("open "), std::string::npos) << r.error.message();
}

}  // namespace
}  // namespace qv
