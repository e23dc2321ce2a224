#pragma once
// Stop tokens form a tree: a child is stopped when its parent is, never the
// other way round. Every blocking wait in the daemon takes a std::stop_token.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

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
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

// Blocks until the token is stopped.
inline void wait_for_stop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace trundled
