#pragma once
// Mutexes whose guard rules the compiler checks. A member declared
// GUARDED_BY(mu_) may only be touched with mu_ held, a function declared
// REQUIRES(mu_) only called with it held, and one declared EXCLUDES(mu_) only
// without it; clang's -Wthread-safety (on in every clang build) turns a breach
// into an error. Under g++ the annotations are empty and these are plain
// std::mutex and std::shared_mutex.
//
// Hold them through MutexLock and ReaderLock, which the analysis understands
// (std::lock_guard and std::unique_lock are not annotated), and wait for a
// condition with CondVar, whose waits keep the capability: the mutex is held
// when a wait is called and again when it returns, and a predicate that reads
// guarded members says so with REQUIRES (`[&]() REQUIRES(mu_) { ... }`).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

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

// A condition variable for Mutex. Every wait is called with `mu` held and
// returns with it held; it is released only while the thread sleeps. Waits
// with a stop token also end when the token is stopped (then the predicate's
// value is returned, as std::condition_variable_any does).
class CondVar {
 public:
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

  template <class Pred>
  void wait(Mutex& mu, Pred pred) REQUIRES(mu) {
    cv_.wait(mu, std::move(pred));
  }
  template <class Pred>
  bool wait(Mutex& mu, std::stop_token stop, Pred pred) REQUIRES(mu) {
    return cv_.wait(mu, std::move(stop), std::move(pred));
  }
  // False when `deadline` passed with the predicate still false.
  template <class Clock, class Dur, class Pred>
  bool wait_until(Mutex& mu, const std::chrono::time_point<Clock, Dur>& deadline, Pred pred)
      REQUIRES(mu) {
    return cv_.wait_until(mu, deadline, std::move(pred));
  }
  template <class Clock, class Dur, class Pred>
  bool wait_until(Mutex& mu, std::stop_token stop,
                  const std::chrono::time_point<Clock, Dur>& deadline, Pred pred) REQUIRES(mu) {
    return cv_.wait_until(mu, std::move(stop), deadline, std::move(pred));
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Pred pred)
      REQUIRES(mu) {
    return cv_.wait_for(mu, timeout, std::move(pred));
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(Mutex& mu, std::stop_token stop, const std::chrono::duration<Rep, Period>& timeout,
                Pred pred) REQUIRES(mu) {
    return cv_.wait_for(mu, std::move(stop), timeout, std::move(pred));
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace trundled
