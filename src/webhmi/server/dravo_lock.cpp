// Lock wrappers of the web server.
#include "webhmi/server/dravo_lock.h"
#include "platform/plat_log.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Wraps the pthread mutex and reader-writer lock calls. The mutex functions and the set-up and
// destroy calls hand the system's error code to the caller, while locking and unlocking a
// reader-writer lock goes through checkRet(), which logs and aborts on an error, so those four
// return 0 or not at all.
void checkRet(int ret, const char* function, int line) {
  if (ret == 0) return;
  PLAT_Log("webhmi", "dravo_lock: %s:%d: Assertion `ret == 0' failed.", function, line);
  std::abort();
}

}  // namespace

int dravo_lock_mutex_initialize(pthread_mutex_t* m) {
  pthread_mutexattr_t a;
  int r = pthread_mutexattr_init(&a);
  if (r != 0) return r;
  // Recursive, so a thread that holds the mutex may lock it again; it must unlock it as many
  // times.
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  r = pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
  return r;
}

int dravo_lock_mutex_lock(pthread_mutex_t* m) { return pthread_mutex_lock(m); }
int dravo_lock_mutex_unlock(pthread_mutex_t* m) { return pthread_mutex_unlock(m); }
int dravo_lock_mutex_destroy(pthread_mutex_t* m) { return pthread_mutex_destroy(m); }

int dravo_lock_rw_init(pthread_rwlock_t* l) {
  pthread_rwlockattr_t a;
  int r = pthread_rwlockattr_init(&a);
  if (r != 0) return r;
  // Readers may enter while a writer waits, so a thread can repeat a read lock without blocking
  // behind that writer.
  pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_READER_NP);
  r = pthread_rwlock_init(l, &a);
  pthread_rwlockattr_destroy(&a);
  return r;
}

int dravo_lock_rw_lock_read(pthread_rwlock_t* l) {
  checkRet(pthread_rwlock_rdlock(l), __func__, __LINE__);
  return 0;
}
int dravo_lock_rw_lock_write(pthread_rwlock_t* l) {
  checkRet(pthread_rwlock_wrlock(l), __func__, __LINE__);
  return 0;
}
int dravo_lock_rw_unlock_read(pthread_rwlock_t* l) {
  checkRet(pthread_rwlock_unlock(l), __func__, __LINE__);
  return 0;
}
int dravo_lock_rw_unlock_write(pthread_rwlock_t* l) {
  checkRet(pthread_rwlock_unlock(l), __func__, __LINE__);
  return 0;
}
int dravo_lock_rw_destroy(pthread_rwlock_t* l) { return pthread_rwlock_destroy(l); }
