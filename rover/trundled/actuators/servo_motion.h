#pragma once
// The motion rules every camera servo follows, whatever drives it: angles are
// clamped to the configured range, every change of angle is limited to 60
// degrees per second, and a motion task steps toward the target every 20 ms
// until it lies within 0.01 degrees. Nudges and raw pulse widths go through
// the same path. A servo back end supplies only how an angle reaches its
// hardware (a PWM register on the board's own pin, a message to an accessory
// board) and a few words of its own.

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "rover/trundled/actuators/controllers.h"
#include "rover/trundled/base/clock.h"
#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/base/mutex.h"
#include "rover/trundled/config/config.h"

namespace trundled {

inline constexpr double kServoDegreesPerSecond = 60;
inline constexpr double kServoLongestStepSeconds = 0.020;
inline constexpr double kServoArrivalTolerance = 0.01;

// Pure mappings between angles and pulse widths of a servo configuration.
// Equal angle limits give the minimum pulse; equal pulse limits the minimum angle.
int angle_to_pulse(const CameraServoConfig& cfg, double angle);
double pulse_to_angle(const CameraServoConfig& cfg, int pulse_us);

// How an angle reaches the hardware. Called with the motion lock held.
class ServoOutput {
 public:
  virtual ~ServoOutput() = default;
  // Sends an angle within the configured range. A failure leaves the applied
  // angle where it was and ends a running move.
  virtual Error write_angle(double angle) = 0;
  // Lets go of the hardware once the home angle was sent at close.
  virtual void release() {}
};

struct ServoMotionOptions {
  const Clock* clock = &system_clock();
  Duration step_period = std::chrono::milliseconds(20);
  // What a command on a closed servo answers.
  std::string closed_message = "servo closed";
  // True: a raw pulse is checked for permission and size before the closed
  // state; false: the closed state first.
  bool raw_pulse_checks_first = false;
};

class ServoMotion {
 public:
  ServoMotion(CameraServoConfig cfg, ServoOutput& output, ServoMotionOptions options = {});
  // Closes (without the home move when never started) and joins the task.
  ~ServoMotion();
  ServoMotion(const ServoMotion&) = delete;
  ServoMotion& operator=(const ServoMotion&) = delete;

  // The first move, to the home angle: the pulse of angle 0 goes out at once
  // and, when home lies elsewhere, the motion task walks there.
  Error start() EXCLUDES(mu_);

  Error set_angle(double angle) EXCLUDES(mu_);
  // Relative to the angle reached so far; exactly 0 means one nudge step.
  Error nudge(double delta) EXCLUDES(mu_);
  Error set_pulse_width(int pulse_us) EXCLUDES(mu_);
  // Sends the home angle at once (no rate limit), releases the output, ends
  // the motion task. A second call does nothing.
  void close() EXCLUDES(mu_);

  double current_angle() const EXCLUDES(mu_);
  double desired_angle() const EXCLUDES(mu_);
  const CameraServoConfig& config() const { return cfg_; }
  // Motion tasks started so far (one per move that needed one).
  int tasks_started() const EXCLUDES(mu_);

 private:
  Error set_angle_locked(double angle) REQUIRES(mu_);
  double rate_limit_angle_locked(double target) REQUIRES(mu_);
  // Moves to `target` (already clamped) by one rate-limited step.
  Error step_to_locked(double target) REQUIRES(mu_);
  void start_move_loop_locked() REQUIRES(mu_);
  void move_loop(std::stop_token stop) EXCLUDES(mu_);

  const CameraServoConfig cfg_;
  ServoOutput& output_;
  const ServoMotionOptions opts_;

  mutable Mutex mu_;
  double current_angle_ GUARDED_BY(mu_) = 0;
  double desired_angle_ GUARDED_BY(mu_) = 0;
  std::optional<Clock::TimePoint> last_move_ GUARDED_BY(mu_);
  bool moving_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  int tasks_started_ GUARDED_BY(mu_) = 0;
  std::jthread task_ GUARDED_BY(mu_);
};

// A camera servo whose motion operations are those of its ServoMotion; a back
// end adds its description and how an angle reaches the hardware.
class MotionServoController : public CameraServoController {
 public:
  void close() override { motion().close(); }
  CameraServoConfig configuration() const override { return motion().config(); }
  double current_angle() const override { return motion().current_angle(); }
  Error nudge(double delta) override { return motion().nudge(delta); }
  Error set_angle(double angle) override { return motion().set_angle(angle); }
  Error set_pulse_width(int pulse_us) override { return motion().set_pulse_width(pulse_us); }

  virtual ServoMotion& motion() = 0;
  virtual const ServoMotion& motion() const = 0;
};

}  // namespace trundled
