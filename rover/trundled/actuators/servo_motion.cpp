/*
 * Turns angle commands into rate-limited writes on a ServoOutput. A command stores its clamped
 * target, sends one step at once and, if the target is still out of reach, leaves the rest to a
 * background task. That task repeats the limited step until the servo arrives, a write fails or
 * the servo closes. Commands and task share the angles and the last step time under one mutex.
 */
#include "rover/trundled/actuators/servo_motion.h"

#include <algorithm>
#include <cmath>

#include "rover/trundled/base/stop.h"
#include "rover/trundled/base/thread_name.h"

namespace trundled {

// With angles -90 to 90 and pulses 1000 to 2000, angle 45 gives t = 135/180 = 0.75 and a pulse of
// 1750; inverted, t is 0.25 and the pulse 1250.
int angle_to_pulse(const CameraServoConfig& cfg, double angle) {
  const double span = cfg.max_angle - cfg.min_angle;
  if (span == 0) return cfg.min_pulse_us;
  double t = std::clamp((angle - cfg.min_angle) / span, 0.0, 1.0);
  if (cfg.invert) t = 1 - t;
  return cfg.min_pulse_us +
         static_cast<int>(std::round(t * static_cast<double>(cfg.max_pulse_us - cfg.min_pulse_us)));
}

// Reverses angle_to_pulse apart from its rounding: in the same range, inverted pulse 1250 gives t
// = 0.25, then 0.75, and angle 45.
double pulse_to_angle(const CameraServoConfig& cfg, int pulse_us) {
  if (cfg.max_pulse_us == cfg.min_pulse_us) return cfg.min_angle;
  double t = std::clamp(static_cast<double>(pulse_us - cfg.min_pulse_us) /
                            static_cast<double>(cfg.max_pulse_us - cfg.min_pulse_us),
                        0.0, 1.0);
  if (cfg.invert) t = 1 - t;
  return cfg.min_angle + t * (cfg.max_angle - cfg.min_angle);
}

ServoMotion::ServoMotion(CameraServoConfig cfg, ServoOutput& output, ServoMotionOptions options)
    : cfg_(std::move(cfg)), output_(output), opts_(std::move(options)) {}

ServoMotion::~ServoMotion() {
  std::jthread task;
  {
    MutexLock lock(mu_);
    closed_ = true;
    task = std::move(task_);
  }
  // The jthread's destructor stops the task and waits for it.
}

Error ServoMotion::start() {
  MutexLock lock(mu_);
  return set_angle_locked(cfg_.home_angle);
}

Error ServoMotion::set_angle(double angle) {
  MutexLock lock(mu_);
  return set_angle_locked(angle);
}

Error ServoMotion::nudge(double delta) {
  MutexLock lock(mu_);
  if (delta == 0) delta = cfg_.nudge_degrees;
  // Counts from the angle reached, not the target: at 10 on the way to 30, a nudge of 5 makes the
  // new target 15.
  return set_angle_locked(current_angle_ + delta);
}

Error ServoMotion::set_pulse_width(int pulse_us) {
  MutexLock lock(mu_);
  // The closed state is tested here or after the pulse checks, so the option decides which error
  // is reported when several apply.
  if (!opts_.raw_pulse_checks_first && closed_) return Error(opts_.closed_message);
  if (!cfg_.allow_raw_pulse) return Error("raw pulse commands disabled");
  if (pulse_us < 1) return Error("pulse width must be > 0");
  if (closed_) return Error(opts_.closed_message);
  const int pulse =
      std::clamp(pulse_us, cfg_.min_pulse_us, std::max(cfg_.min_pulse_us, cfg_.max_pulse_us));
  // The pulse becomes a target angle rather than being written directly, so the rate limit holds
  // for it too.
  desired_angle_ = pulse_to_angle(cfg_, pulse);
  return step_to_locked(desired_angle_);
}

void ServoMotion::close() {
  std::jthread task;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    // The home angle at once, without the rate limit; the applied angle stays.
    // Best effort: the output is released next whatever the write did.
    output_.write_angle(cfg_.home_angle).ignore();
    output_.release();
    closed_ = true;
    task_.request_stop();
    task = std::move(task_);
  }
  // Joined outside the lock: the task may be waiting for it to make one last
  // check, after which it ends without touching the output.
}

double ServoMotion::current_angle() const {
  MutexLock lock(mu_);
  return current_angle_;
}

double ServoMotion::desired_angle() const {
  MutexLock lock(mu_);
  return desired_angle_;
}

int ServoMotion::tasks_started() const {
  MutexLock lock(mu_);
  return tasks_started_;
}

Error ServoMotion::set_angle_locked(double angle) {
  if (closed_) return Error(opts_.closed_message);
  // std::clamp needs an upper bound no lower than the lower one; the max ensures that even when
  // the configured limits are reversed.
  desired_angle_ = std::clamp(angle, cfg_.min_angle, std::max(cfg_.min_angle, cfg_.max_angle));
  return step_to_locked(desired_angle_);
}

double ServoMotion::rate_limit_angle_locked(double target) {
  const Clock::TimePoint now = opts_.clock->now();
  // The first call sees zero elapsed time and returns the current angle, so the first write does
  // not move the target along.
  if (!last_move_) last_move_ = now;
  const double elapsed = std::chrono::duration<double>(now - *last_move_).count();
  last_move_ = now;
  if (elapsed <= 0) return current_angle_;
  // Capping the time stops a long idle spell from earning a jump: 5 ms allows 0.3 degrees, while
  // 20 ms or 10 s allows 1.2.
  const double step = kServoDegreesPerSecond * std::min(elapsed, kServoLongestStepSeconds);
  if (std::abs(target - current_angle_) <= step) return target;
  return target > current_angle_ ? current_angle_ + step : current_angle_ - step;
}

Error ServoMotion::step_to_locked(double target) {
  const double a = rate_limit_angle_locked(target);
  // current_angle_ records only angles whose write succeeded, since later steps and nudges build
  // on it.
  if (Error err = output_.write_angle(a)) return err;
  current_angle_ = a;
  if (std::abs(a - desired_angle_) > kServoArrivalTolerance) start_move_loop_locked();
  return {};
}

void ServoMotion::start_move_loop_locked() {
  // A running task reads desired_angle_ at each tick, so a new target redirects it without a
  // second task.
  if (moving_ || closed_) return;
  // A task that ended has cleared `moving` as its last step under the lock;
  // it needs nothing more to finish.
  if (task_.joinable()) task_.join();
  moving_ = true;
  ++tasks_started_;
  task_ = std::jthread([this](std::stop_token stop) {
    name_this_thread("servo-motion");
    move_loop(std::move(stop));
  });
}

void ServoMotion::move_loop(std::stop_token stop) {
  using Steady = std::chrono::steady_clock;
  const auto period = opts_.step_period.chrono();
  auto next = Steady::now() + period;
  while (sleep_for(stop, next - Steady::now())) {
    // Ticks missed while a step waited for the lock do not pile up.
    const auto now = Steady::now();
    // With a 20 ms period, a tick due at 100 and handled at 105 is followed by one at 120; handled
    // at 150, by a single one at once.
    next = std::max(next + period, now);
    MutexLock lock(mu_);
    // Checked after taking the lock, because a close or a new target may have come during the
    // wait. Clearing moving_ under the same lock lets the next command start a fresh task.
    if (closed_ || stop.stop_requested() ||
        std::abs(current_angle_ - desired_angle_) <= kServoArrivalTolerance) {
      moving_ = false;
      return;
    }
    const double a = rate_limit_angle_locked(desired_angle_);
    // A true Error means the write failed: the move ends, but desired_angle_ keeps its target.
    if (output_.write_angle(a)) {
      moving_ = false;
      return;
    }
    current_angle_ = a;
  }
}

}  // namespace trundled
