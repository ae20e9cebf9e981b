// A reader-writer mutex whose use the compiler checks (see
// thread_annotations.h): SharedMutex wraps std::shared_mutex, ReaderLock
// holds it shared for a scope, WriterLock exclusively. Safe from any thread.
#pragma once

#include <shared_mutex>

#include "base/thread_annotations.h"

namespace quarnel {

class QUARNEL_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() QUARNEL_ACQUIRE() { mu_.lock(); }
  void Unlock() QUARNEL_RELEASE() { mu_.unlock(); }
  void LockShared() QUARNEL_THREAD_ANNOTATION(acquire_shared_capability()) { mu_.lock_shared(); }
  void UnlockShared() QUARNEL_THREAD_ANNOTATION(release_shared_capability()) { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class QUARNEL_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) QUARNEL_THREAD_ANNOTATION(acquire_shared_capability(mu)) : mu_(mu) {
    mu_.LockShared();
  }
  ~ReaderLock() QUARNEL_THREAD_ANNOTATION(release_generic_capability()) { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

class QUARNEL_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) QUARNEL_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() QUARNEL_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace quarnel
