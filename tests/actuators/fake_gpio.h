/*
 * Lets a test stand in for a GPIO chip: requester() yields the function that code under test calls
 * for a line, and the Line it gets writes back into the shared FakeGpio. A FakeGpio must be owned
 * by a shared_ptr before requester() is called. One mutex guards the errors, records and released
 * flag, so the test may read them while another thread sets levels. Each recorded set also wakes
 * wait_levels.
 */
#pragma once
// A gpiochip double: records each line request and every level set on a
// line, with the time of the test clock when one is given.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "rover/trundled/base/clock.h"
#include "rover/trundled/platform/gpio_line.h"

namespace trundled::testing {

class FakeGpio : public std::enable_shared_from_this<FakeGpio> {
 public:
  struct Request {
    std::string chip;
    unsigned offset;
    int initial;
    std::string consumer;
  };
  struct Level {
    std::chrono::milliseconds at;  // on the test clock; 0 without one
    int value;
    friend bool operator==(const Level&, const Level&) = default;
    friend void print_to(const Level& l, std::ostream* os) {
      *os << l.value << "@" << l.at.count() << "ms";
    }
  };

  explicit FakeGpio(const Clock* clock = nullptr) : clock_(clock) {}

  // Requests fail with `error` while it is set.
  void fail_requests(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    request_error_ = std::move(error);
  }
  // Sets fail with `error` while it is set.
  void fail_sets(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    set_error_ = std::move(error);
  }

  GpioLineRequester requester() {
    // The requester and its lines share ownership, so the fake outlives whatever still holds a
    // line. Without an owning shared_ptr this call throws.
    auto self = shared_from_this();
    return [self](const std::string& chip, unsigned offset, int initial,
                  const std::string& consumer) -> Result<std::unique_ptr<GpioLine>> {
      std::lock_guard lock(self->mu_);
      // Read at each call, so a test can switch failures on or off after handing out the
      // requester. A failed request is not recorded.
      if (self->request_error_) return Error(*self->request_error_);
      self->requests_.push_back({chip, offset, initial, consumer});
      // Levels belong to the latest line; requests pile up. The initial level is kept in the
      // request and never appears among the levels.
      self->levels_.clear();
      return std::unique_ptr<GpioLine>(std::make_unique<Line>(self));
    };
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<Level> levels() const {
    std::lock_guard lock(mu_);
    return levels_;
  }
  std::vector<int> values() const {
    std::vector<int> v;
    // Goes through levels(), which takes the lock; holding it here as well would deadlock on this
    // plain mutex.
    for (const Level& l : levels()) v.push_back(l.value);
    return v;
  }
  bool released() const {
    std::lock_guard lock(mu_);
    return released_;
  }
  // Waits until `n` levels were set.
  bool wait_levels(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    // Checks the count first, so levels set before the call are not missed. False means the limit
    // passed.
    return cv_.wait_for(lock, limit, [&] { return levels_.size() >= n; });
  }

 private:
  class Line : public GpioLine {
   public:
    explicit Line(std::shared_ptr<FakeGpio> gpio) : gpio_(std::move(gpio)) {}
    Error set(int value) override {
      std::lock_guard lock(gpio_->mu_);
      if (gpio_->released_) return Error("line released");
      // A failed set leaves no level and wakes nobody, so a test has to watch for its effect
      // elsewhere.
      if (gpio_->set_error_) return Error(*gpio_->set_error_);
      const auto at = gpio_->clock_ ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                          gpio_->clock_->now().time_since_epoch())
                                    : std::chrono::milliseconds(0);
      gpio_->levels_.push_back({at, value});
      gpio_->cv_.notify_all();
      return {};
    }
    void release() override {
      std::lock_guard lock(gpio_->mu_);
      gpio_->released_ = true;
    }

   private:
    std::shared_ptr<FakeGpio> gpio_;
  };

  // Not owned: the clock has to outlive the last set.
  const Clock* clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> request_error_, set_error_;
  std::vector<Request> requests_;
  std::vector<Level> levels_;
  // Stays true after the first release, and sets on any line of this fake are then refused, so one
  // fake serves one line's lifetime.
  bool released_ = false;
};

}  // namespace trundled::testing
