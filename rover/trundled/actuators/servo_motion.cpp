#include "rover/trundled/actuators/servo_motion.h"

#include <algorithm>
#include <cmath>

#include "rover/trundled/base/stop.h"
#include "rover/trundled/base/thread_name.h"

namespace trundled {

int angleToPulse(const CameraServoConfig& cfg, double angle) {
  const double span = cfg.MaxAngle - cfg.MinAngle;
  if (span == 0) return cfg.MinPulseUs;
  double t = std::clamp((angle - cfg.MinAngle) / span, 0.0, 1.0);
  if (cfg.Invert) t = 1 - t;
  return cfg.MinPulseUs +
         static_cast<int>(std::round(t * static_cast<double>(cfg.MaxPulseUs - cfg.MinPulseUs)));
}

double pulseToAngle(const CameraServoConfig& cfg, int pulseUs) {
  if (cfg.MaxPulseUs == cfg.MinPulseUs) return cfg.MinAngle;
  double t = std::clamp(static_cast<double>(pulseUs - cfg.MinPulseUs) /
                            static_cast<double>(cfg.MaxPulseUs - cfg.MinPulseUs),
                        0.0, 1.0);
  if (cfg.Invert) t = 1 - t;
  return cfg.MinAngle + t * (cfg.MaxAngle - cfg.MinAngle);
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
  return setAngleLocked(cfg_.HomeAngle);
}

Error ServoMotion::setAngle(double angle) {
  MutexLock lock(mu_);
  return setAngleLocked(angle);
}

Error ServoMotion::nudge(double delta) {
  MutexLock lock(mu_);
  if (delta == 0) delta = cfg_.NudgeDegrees;
  return setAngleLocked(currentAngle_ + delta);
}

Error ServoMotion::setPulseWidth(int pulseUs) {
  MutexLock lock(mu_);
  if (!opts_.rawPulseChecksFirst && closed_) return Error(opts_.closedMessage);
  if (!cfg_.AllowRawPulse) return Error("raw pulse commands disabled");
  if (pulseUs < 1) return Error("pulse width must be > 0");
  if (closed_) return Error(opts_.closedMessage);
  const int pulse =
      std::clamp(pulseUs, cfg_.MinPulseUs, std::max(cfg_.MinPulseUs, cfg_.MaxPulseUs));
  desiredAngle_ = pulseToAngle(cfg_, pulse);
  return stepToLocked(desiredAngle_);
}

void ServoMotion::close() {
  std::jthread task;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    // The home angle at once, without the rate limit; the applied angle stays.
    // Best effort: the output is released next whatever the write did.
    output_.writeAngle(cfg_.HomeAngle).ignore();
    output_.release();
    closed_ = true;
    task_.request_stop();
    task = std::move(task_);
  }
  // Joined outside the lock: the task may be waiting for it to make one last
  // check, after which it ends without touching the output.
}

double ServoMotion::currentAngle() const {
  MutexLock lock(mu_);
  return currentAngle_;
}

double ServoMotion::desiredAngle() const {
  MutexLock lock(mu_);
  return desiredAngle_;
}

int ServoMotion::tasksStarted() const {
  MutexLock lock(mu_);
  return tasksStarted_;
}

Error ServoMotion::setAngleLocked(double angle) {
  if (closed_) return Error(opts_.closedMessage);
  desiredAngle_ = std::clamp(angle, cfg_.MinAngle, std::max(cfg_.MinAngle, cfg_.MaxAngle));
  return stepToLocked(desiredAngle_);
}

double ServoMotion::rateLimitAngleLocked(double target) {
  const Clock::time_point now = opts_.clock->now();
  if (!lastMove_) lastMove_ = now;
  const double elapsed = std::chrono::duration<double>(now - *lastMove_).count();
  lastMove_ = now;
  if (elapsed <= 0) return currentAngle_;
  const double step = kServoDegreesPerSecond * std::min(elapsed, kServoLongestStepSeconds);
  if (std::abs(target - currentAngle_) <= step) return target;
  return target > currentAngle_ ? currentAngle_ + step : currentAngle_ - step;
}

Error ServoMotion::stepToLocked(double target) {
  const double a = rateLimitAngleLocked(target);
  if (Error err = output_.writeAngle(a)) return err;
  currentAngle_ = a;
  if (std::abs(a - desiredAngle_) > kServoArrivalTolerance) startMoveLoopLocked();
  return {};
}

void ServoMotion::startMoveLoopLocked() {
  if (moving_ || closed_) return;
  // A task that ended has cleared `moving` as its last step under the lock;
  // it needs nothing more to finish.
  if (task_.joinable()) task_.join();
  moving_ = true;
  ++tasksStarted_;
  task_ = std::jthread([this](std::stop_token stop) {
    name_this_thread("servo-motion");
    moveLoop(std::move(stop));
  });
}

void ServoMotion::moveLoop(std::stop_token stop) {
  using steady = std::chrono::steady_clock;
  const auto period = opts_.stepPeriod.chrono();
  auto next = steady::now() + period;
  while (sleep_for(stop, next - steady::now())) {
    // Ticks missed while a step waited for the lock do not pile up.
    const auto now = steady::now();
    next = std::max(next + period, now);
    MutexLock lock(mu_);
    if (closed_ || stop.stop_requested() ||
        std::abs(currentAngle_ - desiredAngle_) <= kServoArrivalTolerance) {
      moving_ = false;
      return;
    }
    const double a = rateLimitAngleLocked(desiredAngle_);
    if (output_.writeAngle(a)) {
      moving_ = false;
      return;
    }
    currentAngle_ = a;
  }
}

}  // namespace trundled
