#pragma once
// The one place where actuator roles, accessory boards and the board's own
// pins meet: which provider serves each role, the inventory announced to the
// server, generic control commands, and closing everything at the end of a
// hardware run. Every operation also accepts an absent manager (a null
// pointer through the free functions below).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rover/trundled/actuators/controllers.h"
#include "rover/trundled/actuators/pi_gpio_peripheral.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/base/json.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/base/mutex.h"
#include "rover/trundled/base/queue.h"
#include "rover/trundled/base/stop.h"
#include "rover/trundled/firmata/board_actuators.h"
#include "rover/trundled/firmata/client.h"
#include "rover/trundled/firmata/description.h"
#include "rover/trundled/platform/serial_port.h"

namespace trundled {

// A generic control of an accessory board as announced to the server.
struct RoverPeripheralControl {
  std::string id;
  std::string type;  // "text", "button", "number", "slider"
  std::string name;
  std::string mode;  // "" when none
  std::optional<int> min;
  std::optional<int> max;
  std::optional<int> max_length;
  Json to_json() const;
};

struct RoverPeripheralMetadata {
  std::string id;
  std::string name;
  std::vector<RoverPeripheralControl> controls;
  Json to_json() const;
};

// An accessory board whose link broke after start-up.
struct PeripheralFailure {
  std::string id;
  std::string name;
  Error error;
};

inline constexpr std::size_t kPeripheralFailureQueueCapacity = 16;

// One accepted accessory board: its description, link and protocol client.
// It serves the roles its description declares.
class ManagedPeripheral : public RoverRoleProvider {
 public:
  // The id is "firmata-<index>", index counting the boards accepted before.
  ManagedPeripheral(int index, std::string device_path, std::shared_ptr<SerialPort> connection,
                    std::shared_ptr<FirmataClient> client, PeripheralDescription description,
                    FirmataCapabilities capabilities);

  Result<std::shared_ptr<CameraServoController>> camera_servo(
      std::shared_ptr<Logger> logger) override;
  bool has_role(std::string_view key) const override;
  std::string role_id() const override { return metadata.id; }
  Result<std::shared_ptr<ToggleController>> toggle(std::string_view name,
                                                   std::shared_ptr<Logger> logger) override;

  // "<label> advertises pin %d, but Firmata reported only %d pins" or
  // "<label> advertises pin %d without required Firmata mode 0x%02x".
  Error require_pin_mode(std::string_view label, int pin, uint8_t mode) const;
  // Checks the role pins and puts every generic output in its mode and, for
  // digital outputs, at its off level.
  Error initialize_standard_outputs();

  RoverPeripheralMetadata metadata;
  PeripheralDescription description;
  std::map<std::string, PeripheralControl, std::less<>> controls;
  std::shared_ptr<FirmataClient> client;
  std::shared_ptr<SerialPort> connection;
  std::string device_path;
  FirmataCapabilities capabilities;
  FirmataServoOptions servo_options;  // motion timing of a servo built here
};

// A generic control value decoded by the control's type: a JSON string,
// boolean or integer. "value is required", "value must be text", ...
Result<Json> decode_peripheral_control_value(const PeripheralControl& control,
                                             std::string_view raw);

class PeripheralManager {
 public:
  explicit PeripheralManager(std::shared_ptr<Logger> logger);
  ~PeripheralManager();
  PeripheralManager(const PeripheralManager&) = delete;
  PeripheralManager& operator=(const PeripheralManager&) = delete;

  // An accepted accessory board, in discovery order: the roles it serves and
  // what the server is told of it. Added by discovery before the manager is
  // shared.
  void add_board(std::shared_ptr<RoverRoleProvider> board, RoverPeripheralMetadata metadata);
  void add_board(std::shared_ptr<ManagedPeripheral> board);

  // The token every board's client runs under: stopped by Close or by `parent`.
  std::stop_token derive_stop(std::stop_token parent);
  std::stop_token stop_token() const { return stop_->token(); }

  // The board's own pins as one more provider; set once by hardware selection.
  void set_pi_gpio_provider(std::shared_ptr<PiGPIOPeripheral> provider);
  std::shared_ptr<PiGPIOPeripheral> pi_gpio_provider() const;

  // The single provider of a role, none, or "rover peripheral role %s has
  // multiple providers: %s".
  Result<std::shared_ptr<RoverRoleProvider>> role_provider(std::string_view key) const;
  // Controllers from the role's provider; none (nullptr, no error) without one.
  Result<std::shared_ptr<CameraServoController>> new_camera_servo(std::shared_ptr<Logger> logger);
  Result<std::shared_ptr<ToggleController>> new_toggle(std::string_view role,
                                                       std::shared_ptr<Logger> logger);

  // Boards in discovery order, then "pi-gpio" when the board's pins are a provider.
  std::vector<RoverPeripheralMetadata> inventory() const;
  // Console lines describing what was found at start-up.
  std::vector<std::string> startup_broadcasts() const;
  // Applies a generic control command; `value` is the raw JSON text.
  Error set_control(std::string_view board_id, std::string_view control_id, std::string_view value);

  // Boards whose link broke; read by the daemon's failure watcher.
  BoundedQueue<PeripheralFailure>& failures() { return *failures_; }
  // The same queue for the boards' failure handlers, which may outlive the manager.
  std::shared_ptr<BoundedQueue<PeripheralFailure>> failure_queue() const { return failures_; }

  // Releases every board and the board's own pins; safe to call twice.
  void close();

  const std::shared_ptr<Logger>& logger() const { return logger_; }

 private:
  std::shared_ptr<Logger> logger_;
  mutable SharedMutex mu_;
  struct Board {
    std::shared_ptr<RoverRoleProvider> provider;
    RoverPeripheralMetadata metadata;
    std::shared_ptr<ManagedPeripheral> link;  // absent for a bare role provider
  };
  std::vector<Board> boards_ GUARDED_BY(mu_);
  std::shared_ptr<PiGPIOPeripheral> pi_ GUARDED_BY(mu_);
  std::shared_ptr<BoundedQueue<PeripheralFailure>> failures_ =
      std::make_shared<BoundedQueue<PeripheralFailure>>(kPeripheralFailureQueueCapacity);
  // Replaced by derive_stop before the manager is shared, so not guarded.
  std::unique_ptr<ChildStopSource> stop_ = std::make_unique<ChildStopSource>(std::stop_token{});
  bool closed_ GUARDED_BY(mu_) = false;
};

// Accessory board discovery lives in discovery.h.

}  // namespace trundled
