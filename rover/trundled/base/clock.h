#pragma once
// Time sources. Components with long delays take a Clock so that tests can
// drive them with a ManualClock.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace trundled {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Monotonic time, for measuring spans.
  virtual TimePoint now() const = 0;
  // Wall-clock time in milliseconds since the Unix epoch, for "ts" members.
  virtual int64_t unix_millis() const = 0;
};

// The real clocks. The returned object lives for the whole process.
Clock& system_clock();

// A moment's UTC calendar date and time of day, worked out without time_t,
// which is 32 bits on armhf and ends there in January 2038.
struct UtcTime {
  int year = 1970;
  unsigned month = 1, day = 1;
  int64_t hour = 0, minute = 0, second = 0, micros = 0;
};
UtcTime utc_time(std::chrono::system_clock::time_point t);

// A clock that moves only when told to. Thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t start_unix_millis = 1700000000000)
      : offset_ns_(0), start_unix_millis_(start_unix_millis) {}
  TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(offset_ns_.load())); }
  int64_t unix_millis() const override { return start_unix_millis_ + offset_ns_.load() / 1000000; }
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    offset_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

 private:
  std::atomic<int64_t> offset_ns_;
  int64_t start_unix_millis_;
};

}  // namespace trundled
