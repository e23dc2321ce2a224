#pragma once
// Executes the server's commands on the rover, and stands the robot still for
// a system action (a restart, reboot or update), refusing commands until
// control resumes. The automatic side brush, which runs while the wheels
// turn, lives here because it follows the drive and motor commands.
//
// Threading: thread-safe. Every command, and every action that must not
// interleave with one (CommandDispatcher::exclusive), runs under the
// dispatcher's one lock: quick commands come from the connection's I/O
// thread, those that may take long and the link-safety actions from the
// control client's loop, stop and resume from the management channel.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "rover/trundled/actuators/controllers.h"
#include "rover/trundled/audio/horn.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/base/mutex.h"
#include "rover/trundled/config/config.h"
#include "rover/trundled/control/inbound_message.h"
#include "rover/trundled/control/mixer_levels.h"
#include "rover/trundled/control/speech_queue.h"
#include "rover/trundled/firmata/peripheral_manager.h"
#include "rover/trundled/robot/serial_adapter.h"

namespace trundled {

class AutoChargeController;

// What the commands act on; null means no such part ("... disabled").
struct CommandDispatchDeps {
  std::shared_ptr<SerialAdapter> adapter;  // required
  std::shared_ptr<CameraServoController> servo;
  std::shared_ptr<ToggleController> headlight;
  std::shared_ptr<ToggleController> laser;
  std::shared_ptr<PeripheralManager> peripherals;
  HornSynth* horn = nullptr;
  SpeechQueue* speech = nullptr;
  MixerLevels* mixer = nullptr;  // required
  // Called after a toggle command, which may change the announced state.
  std::function<void()> state_changed;
};

class CommandDispatcher {
 public:
  // `config` must outlive the dispatcher.
  CommandDispatcher(const Config& config, CommandDispatchDeps deps, std::shared_ptr<Logger> log);

  // Executes one command ("trundled is stopping" while stopped).
  Error dispatch(std::stop_token stop, const InboundMessage& msg);
  // Runs `fn` under the command lock unless control is stopped; false when
  // it did not run.
  bool exclusive(const std::function<void()>& fn);
  bool stopping() const { return stopping_; }

  // Refuses commands from now on; under the command lock runs `also_locked`,
  // pauses the auto charge, silences the horn and stands the robot still
  // (wheels, motors, passive mode).
  Error stop(const std::function<void()>& also_locked);
  // Accepts commands again and resumes the auto charge; then runs
  // `also_locked`, still under the command lock.
  void resume(const std::function<void()>& also_locked);

  // Paused while control is stopped. May stay unset.
  void set_auto_charge(std::shared_ptr<AutoChargeController> auto_charge);

 private:
  Error handle_servo_command(const ServoPayload& payload) REQUIRES(mu_);
  Error handle_toggle_command(std::string_view name, ToggleController* controller,
                              const TogglePayload& payload) REQUIRES(mu_);
  Error write_motors(const MotorPWMPayload& duties) REQUIRES(mu_);
  void apply_auto_side_brush(int left, int right) REQUIRES(mu_);
  Error stop_motion(std::string_view reason) REQUIRES(mu_);

  const Config& cfg_;
  const CommandDispatchDeps deps_;
  std::shared_ptr<Logger> log_;

  Mutex mu_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<AutoChargeController> auto_charge_ GUARDED_BY(mu_);
  MotorPWMPayload last_aux_ GUARDED_BY(mu_);
  bool auto_side_on_ GUARDED_BY(mu_) = false;
};

// The command of a message, or nothing when it is skipped: not decodable
// (logged) or without "id".
std::optional<InboundMessage> decode_command(std::string_view text, Logger& log);
// The acknowledgement of the command `id` that ended with `err`.
std::string ack_text(const std::string& id, const Error& err);

}  // namespace trundled
