#pragma once
// Stop tokens form a tree: a child is stopped when its parent is, never the
// other way round. Every blocking wait in the daemon takes a std::stop_token.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include "rover/trundled/base/mutex.h"

namespace trundled {

class ChildStopSource {
 public:
  explicit ChildStopSource(std::stop_token parent) {
    if (parent.stop_requested()) src_.request_stop();
    callback_.emplace(std::move(parent), Forward{&src_});
  }
  ChildStopSource(const ChildStopSource&) = delete;
  ChildStopSource& operator=(const ChildStopSource&) = delete;

  std::stop_token token() const { return src_.get_token(); }
  void request_stop() { src_.request_stop(); }
  bool stop_requested() const { return src_.stop_requested(); }

 private:
  struct Forward {
    std::stop_source* src;
    void operator()() const { src->request_stop(); }
  };
  std::stop_source src_;
  std::optional<std::stop_callback<Forward>> callback_;
};

// Sleeps for `d` or until the token is stopped. Returns true when the full
// time passed, false when stopped.
template <class Rep, class Period>
bool sleep_for(std::stop_token stop, std::chrono::duration<Rep, Period> d) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  return !cv.wait_for(mu, stop, d, [] { return false; }) && !stop.stop_requested();
}

// Blocks until the token is stopped.
inline void wait_for_stop(std::stop_token stop) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  cv.wait(mu, std::move(stop), [] { return false; });
}

}  // namespace trundled
