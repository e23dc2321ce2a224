#pragma once
// The one place where actuator roles, accessory boards and the board's own
// pins meet: which provider serves each role, the inventory announced to the
// server, generic control commands, and closing everything at the end of a
// hardware run. Every operation also accepts an absent manager (a null
// pointer through the free functions below).

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rover/trundled/actuators/controllers.h"
#include "rover/trundled/actuators/pi_gpio_peripheral.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/base/json.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/base/queue.h"

namespace trundled {

// A generic control of an accessory board as announced to the server.
struct RoverPeripheralControl {
  std::string id;
  std::string type;  // "text", "button", "number", "slider"
  std::string name;
  std::string mode;  // "" when none
  std::optional<int> min;
  std::optional<int> max;
  std::optional<int> maxLength;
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

class PeripheralManager {
 public:
  explicit PeripheralManager(std::shared_ptr<Logger> logger);
  ~PeripheralManager();
  PeripheralManager(const PeripheralManager&) = delete;
  PeripheralManager& operator=(const PeripheralManager&) = delete;

  // An accepted accessory board, in discovery order: the roles it serves and
  // what the server is told of it. Added by discovery before the manager is
  // shared.
  void addBoard(std::shared_ptr<roverRoleProvider> board, RoverPeripheralMetadata metadata);

  // The board's own pins as one more provider; set once by hardware selection.
  void setPiGPIOProvider(std::shared_ptr<piGPIOPeripheral> provider);
  std::shared_ptr<piGPIOPeripheral> piGPIOProvider() const;

  // The single provider of a role, none, or "rover peripheral role %s has
  // multiple providers: %s".
  Result<std::shared_ptr<roverRoleProvider>> roleProvider(std::string_view key) const;
  // Controllers from the role's provider; none (nullptr, no error) without one.
  Result<std::shared_ptr<CameraServoController>> NewCameraServo(std::shared_ptr<Logger> logger);
  Result<std::shared_ptr<ToggleController>> NewToggle(std::string_view role,
                                                      std::shared_ptr<Logger> logger);

  // Boards in discovery order, then "pi-gpio" when the board's pins are a provider.
  std::vector<RoverPeripheralMetadata> Inventory() const;
  // Console lines describing what was found at start-up.
  std::vector<std::string> StartupBroadcasts() const;
  // Applies a generic control command; `value` is the raw JSON text.
  Error SetControl(std::string_view boardID, std::string_view controlID, std::string_view value);

  // Boards whose link broke; read by the daemon's failure watcher.
  BoundedQueue<PeripheralFailure>& failures() { return failures_; }

  // Releases every board and the board's own pins; safe to call twice.
  void Close();

  const std::shared_ptr<Logger>& logger() const { return logger_; }

 private:
  std::shared_ptr<Logger> logger_;
  mutable std::shared_mutex mu_;
  struct Board {
    std::shared_ptr<roverRoleProvider> provider;
    RoverPeripheralMetadata metadata;
  };
  std::vector<Board> boards_;
  std::shared_ptr<piGPIOPeripheral> pi_;
  BoundedQueue<PeripheralFailure> failures_{kPeripheralFailureQueueCapacity};
  bool closed_ = false;
};

// Accessory board discovery. No accessory board support is built in yet, so
// discovery finds no board and returns an empty manager.
Result<std::shared_ptr<PeripheralManager>> DiscoverPeripheralManager(
    std::stop_token stop, std::string_view robotDevice, std::shared_ptr<Logger> logger);

}  // namespace trundled
