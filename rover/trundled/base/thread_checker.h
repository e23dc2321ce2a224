#pragma once
// Asserts a thread rule: the methods of an object that says "on its loop
// only" or "I/O thread only" call check() first. A checker belongs to the
// first thread that checks it, or to the one bound with bind_to_current();
// a check from any other thread aborts with the place of the call. Checked in
// builds with assertions (the sanitizer and debug builds); in the optimised
// build a checker is empty and costs nothing.

#include <atomic>
#include <thread>

namespace trundled {

#ifdef NDEBUG

class ThreadChecker {
 public:
  void bind_to_current() {}
  void detach() {}
  bool on_bound_thread() const { return true; }
  void check(const char* = nullptr, int = 0) const {}
};

#else

class ThreadChecker {
 public:
  // From now on only the calling thread passes.
  void bind_to_current();
  // The next thread that checks becomes the owner (for an object handed to
  // another thread before its first use there).
  void detach();
  // True on the owning thread, or when there is none yet.
  bool on_bound_thread() const;
  // Aborts unless on the owning thread, naming the caller's place; binds to
  // the caller when there is none.
  void check(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const;

 private:
  mutable std::atomic<std::thread::id> owner_{};
};

#endif

}  // namespace trundled
