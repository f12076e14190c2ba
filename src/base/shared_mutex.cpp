#include "base/shared_mutex.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv {

namespace {

// A failure here is a misuse (locking twice on one thread) or a broken
// system; carrying on could corrupt the data the lock guards.
[[noreturn]] void lockFailed(const char* op, int rc) {
  std::fprintf(stderr, "fatal: %s: %s\n", op, std::strerror(rc));
  std::abort();
}

}  // namespace

SharedMutex::SharedMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (int rc = pthread_rwlock_init(&rw_, &attr)) lockFailed("pthread_rwlock_init", rc);
  pthread_rwlockattr_destroy(&attr);
}

SharedMutex::~SharedMutex() { pthread_rwlock_destroy(&rw_); }

void SharedMutex::lock() {
  if (int rc = pthread_rwlock_wrlock(&rw_)) lockFailed("pthread_rwlock_wrlock", rc);
}

bool SharedMutex::try_lock() {
  const int rc = pthread_rwlock_trywrlock(&rw_);
  if (rc == 0) return true;
  if (rc != EBUSY) lockFailed("pthread_rwlock_trywrlock", rc);
  return false;
}

void SharedMutex::unlock() { pthread_rwlock_unlock(&rw_); }

void SharedMutex::lock_shared() {
  int rc;
  // EAGAIN: the count of readers is at its limit; one of them leaves soon.
  while ((rc = pthread_rwlock_rdlock(&rw_)) == EAGAIN) {
  }
  if (rc) lockFailed("pthread_rwlock_rdlock", rc);
}

bool SharedMutex::try_lock_shared() {
  const int rc = pthread_rwlock_tryrdlock(&rw_);
  if (rc == 0) return true;
  if (rc != EBUSY && rc != EAGAIN) lockFailed("pthread_rwlock_tryrdlock", rc);
  return false;
}

void SharedMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace qv
