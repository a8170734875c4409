// Lock wrappers of the web server: recursive mutexes and reader-preferring
// reader-writer locks. Order: session table -> session queue -> session
// content -> connection mutex -> buffer pool.
#pragma once

#include <pthread.h>

int dravo_lock_mutex_initialize(pthread_mutex_t* m);
int dravo_lock_mutex_lock(pthread_mutex_t* m);
int dravo_lock_mutex_unlock(pthread_mutex_t* m);
int dravo_lock_mutex_destroy(pthread_mutex_t* m);

int dravo_lock_rw_init(pthread_rwlock_t* l);
// These four stop the program when the system call fails (a broken invariant).
int dravo_lock_rw_lock_read(pthread_rwlock_t* l);
int dravo_lock_rw_lock_write(pthread_rwlock_t* l);
int dravo_lock_rw_unlock_read(pthread_rwlock_t* l);
int dravo_lock_rw_unlock_write(pthread_rwlock_t* l);
int dravo_lock_rw_destroy(pthread_rwlock_t* l);
