#pragma once
// Binds SIGINT and SIGTERM to a stop source for as long as the object lives.
// The signals are blocked in every thread and taken by one waiting thread, so
// no handler ever runs in the middle of other code.

#include <atomic>
#include <csignal>
#include <stop_token>
#include <thread>

namespace trundled {

class SignalStop {
 public:
  // Must be created before any other thread of the process is started, so
  // that every thread inherits the blocked signal mask.
  explicit SignalStop(std::stop_source target);
  // Releases the binding: the waiting thread ends and the signals are unblocked.
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  // The signal that stopped the run, or 0.
  int received() const { return received_; }

 private:
  std::stop_source target_;
  sigset_t set_{};
  sigset_t previous_{};
  std::atomic<int> received_{0};
  std::atomic<bool> releasing_{false};
  std::jthread waiter_;
};

}  // namespace trundled
