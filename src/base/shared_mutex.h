// A reader/writer lock under which a waiting writer goes before readers that
// arrive after it, so a steady stream of readers (API calls, scrapes) cannot
// hold off a writer (the log tailers) indefinitely. Meets the standard
// SharedMutex requirements, so std::unique_lock and std::shared_lock take it.
// Not recursive in either mode: a thread that holds it must not lock it again.
#pragma once

#include <pthread.h>

namespace qv {

class SharedMutex {
 public:
  SharedMutex();
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  // Takes the lock exclusively, waiting for every holder to leave.
  void lock();
  // Takes the lock exclusively if nobody holds it; true on success.
  bool try_lock();
  // Releases an exclusive hold.
  void unlock();

  // Takes the lock shared, waiting while a writer holds it or waits for it.
  void lock_shared();
  // Takes the lock shared unless a writer holds it or waits for it; true on success.
  bool try_lock_shared();
  // Releases a shared hold.
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace qv
