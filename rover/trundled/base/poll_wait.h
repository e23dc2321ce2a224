#pragma once
// Waiting in poll(2) for descriptors and a stop token at once: the token's
// stop becomes a readable eventfd, and deadlines become poll time-outs.
// Shared by the subprocess runner's loops.

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <utility>

#include "rover/trundled/base/unique_fd.h"

namespace trundled {

using SteadyClock = std::chrono::steady_clock;

// Poll interval when the kernel offers no pidfd or eventfd to wait on.
inline constexpr auto kFallbackTick = std::chrono::milliseconds(50);

// An eventfd that becomes readable when a stop token is stopped; fd() is -1
// for a token that cannot be stopped, or when no eventfd could be had.
class StopWake {
 public:
  explicit StopWake(std::stop_token stop)
      : fd_(stop.stop_possible() ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1),
        callback_(std::move(stop), Signal{fd_.get()}) {}
  int fd() const { return fd_.get(); }

 private:
  struct Signal {
    int fd;
    void operator()() const {
      uint64_t one = 1;
      if (fd < 0) return;
      ssize_t n = ::write(fd, &one, sizeof one);
      (void)n;  // a full counter already wakes the poll
    }
  };
  UniqueFd fd_;
  std::stop_callback<Signal> callback_;
};

// poll's time-out for waiting until `until`: -1 (no limit) without one.
inline int poll_timeout_ms(std::optional<SteadyClock::time_point> until) {
  if (!until) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

inline std::optional<SteadyClock::time_point> earliest(std::optional<SteadyClock::time_point> a,
                                                       SteadyClock::time_point b) {
  return a ? std::min(*a, b) : b;
}

}  // namespace trundled
