#pragma once
// Mutexes whose guard rules the compiler checks. A member declared
// GUARDED_BY(mu_) may only be touched with mu_ held, a function declared
// REQUIRES(mu_) only called with it held, and one declared EXCLUDES(mu_) only
// without it; clang's -Wthread-safety (on in every clang build) turns a breach
// into an error. Under g++ the annotations are empty and these are plain
// std::mutex and std::shared_mutex.
//
// Hold them through MutexLock and ReaderLock, which the analysis understands
// (std::lock_guard and std::unique_lock are not annotated).

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TRUNDLED_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TRUNDLED_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TRUNDLED_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TRUNDLED_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TRUNDLED_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TRUNDLED_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TRUNDLED_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TRUNDLED_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) TRUNDLED_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TRUNDLED_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TRUNDLED_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TRUNDLED_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TRUNDLED_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TRUNDLED_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace trundled {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// A mutex with exclusive writers and shared readers.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex, or a SharedMutex exclusively, for its scope.
template <class M>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  M& mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace trundled
