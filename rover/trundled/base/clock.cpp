/*
 * Supplies the process-wide real clock, steady for spans and system time for timestamps, and
 * splits a time point into UTC calendar fields.
 */
#include "rover/trundled/base/clock.h"

namespace trundled {

namespace {

class SystemClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  int64_t unix_millis() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

UtcTime utc_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds down before 1970 too, where a cast would round towards zero: one microsecond
  // before the epoch gives 1969-12-31 23:59:59.999999, not a negative time of day.
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{floor<microseconds>(t - day)};
  return {static_cast<int>(date.year()),
          static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day()),
          time.hours().count(),
          time.minutes().count(),
          time.seconds().count(),
          time.subseconds().count()};
}

}  // namespace trundled
