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
int angleToPulse(const CameraServoConfig& cfg, double angle);
double pulseToAngle(const CameraServoConfig& cfg, int pulseUs);

// How an angle reaches the hardware. Called with the motion lock held.
class ServoOutput {
 public:
  virtual ~ServoOutput() = default;
  // Sends an angle within the configured range. A failure leaves the applied
  // angle where it was and ends a running move.
  virtual Error writeAngle(double angle) = 0;
  // Lets go of the hardware once the home angle was sent at close.
  virtual void release() {}
};

struct ServoMotionOptions {
  const Clock* clock = &system_clock();
  Duration stepPeriod = std::chrono::milliseconds(20);
  // What a command on a closed servo answers.
  std::string closedMessage = "servo closed";
  // True: a raw pulse is checked for permission and size before the closed
  // state; false: the closed state first.
  bool rawPulseChecksFirst = false;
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

  Error setAngle(double angle) EXCLUDES(mu_);
  // Relative to the angle reached so far; exactly 0 means one nudge step.
  Error nudge(double delta) EXCLUDES(mu_);
  Error setPulseWidth(int pulseUs) EXCLUDES(mu_);
  // Sends the home angle at once (no rate limit), releases the output, ends
  // the motion task. A second call does nothing.
  void close() EXCLUDES(mu_);

  double currentAngle() const EXCLUDES(mu_);
  double desiredAngle() const EXCLUDES(mu_);
  const CameraServoConfig& config() const { return cfg_; }
  // Motion tasks started so far (one per move that needed one).
  int tasksStarted() const EXCLUDES(mu_);

 private:
  Error setAngleLocked(double angle) REQUIRES(mu_);
  double rateLimitAngleLocked(double target) REQUIRES(mu_);
  // Moves to `target` (already clamped) by one rate-limited step.
  Error stepToLocked(double target) REQUIRES(mu_);
  void startMoveLoopLocked() REQUIRES(mu_);
  void moveLoop(std::stop_token stop) EXCLUDES(mu_);

  const CameraServoConfig cfg_;
  ServoOutput& output_;
  const ServoMotionOptions opts_;

  mutable Mutex mu_;
  double currentAngle_ GUARDED_BY(mu_) = 0;
  double desiredAngle_ GUARDED_BY(mu_) = 0;
  std::optional<Clock::time_point> lastMove_ GUARDED_BY(mu_);
  bool moving_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  int tasksStarted_ GUARDED_BY(mu_) = 0;
  std::jthread task_ GUARDED_BY(mu_);
};

// A camera servo whose motion operations are those of its ServoMotion; a back
// end adds its description and how an angle reaches the hardware.
class MotionServoController : public CameraServoController {
 public:
  void Close() override { motion().close(); }
  CameraServoConfig Configuration() const override { return motion().config(); }
  double CurrentAngle() const override { return motion().currentAngle(); }
  Error Nudge(double delta) override { return motion().nudge(delta); }
  Error SetAngle(double angle) override { return motion().setAngle(angle); }
  Error SetPulseWidth(int pulseUs) override { return motion().setPulseWidth(pulseUs); }

  virtual ServoMotion& motion() = 0;
  virtual const ServoMotion& motion() const = 0;
};

}  // namespace trundled
