#pragma once
// A bounded multi-producer queue. Producers never wait: try_push reports a
// drop when the queue is full. Consumers wait with a stop token and an
// optional time-out. A queue of capacity 1 serves as a coalescing signal.
// Instead of a waiting consumer, a push listener can learn of each value (for
// a consumer that lives on an event loop).

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>

#include "rover/trundled/base/mutex.h"

namespace trundled {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False when the queue was full and the value was dropped.
  bool try_push(T value) EXCLUDES(mu_, listener_mu_) {
    {
      MutexLock lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    MutexLock lock(listener_mu_);
    if (on_push_) on_push_();
    return true;
  }

  // Calls `fn` after each value pushed, on the pushing thread and without the
  // queue's lock (it may pop). Replacing or clearing (nullptr) the listener
  // waits for a call in progress, so that whatever `fn` uses may go after.
  void set_on_push(std::function<void()> fn) EXCLUDES(listener_mu_) {
    MutexLock lock(listener_mu_);
    on_push_ = std::move(fn);
  }

  std::optional<T> try_pop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Waits for a value until the token is stopped. Empty on stop.
  std::optional<T> pop(std::stop_token stop) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!cv_.wait(mu_, std::move(stop), [this]() REQUIRES(mu_) { return !items_.empty(); }))
      return std::nullopt;
    return take();
  }

  // Waits for a value for at most `timeout`. Empty on time-out or stop.
  template <class Rep, class Period>
  std::optional<T> pop_for(std::stop_token stop, std::chrono::duration<Rep, Period> timeout)
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!cv_.wait_for(mu_, std::move(stop), timeout,
                      [this]() REQUIRES(mu_) { return !items_.empty(); }))
      return std::nullopt;
    return take();
  }

  std::size_t size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  T take() REQUIRES(mu_) {
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  Mutex listener_mu_;
  std::function<void()> on_push_ GUARDED_BY(listener_mu_);
};

}  // namespace trundled
