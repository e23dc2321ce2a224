#pragma once
// Hardware bring-up and the control loop: opens the robot's serial port,
// finds accessory boards, starts the sensor stream reader, chooses the
// actuator back ends, starts auto-charge and the control client, keeps the
// control channel connected with a growing back-off, and takes everything
// down again in a fixed order.

#include <memory>
#include <stop_token>

#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/base/event.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/config/config.h"
#include "rover/trundled/control/ws_client.h"
#include "rover/trundled/firmata/discovery.h"
#include "rover/trundled/platform/console.h"

namespace trundled {

class ManagementClient;

struct HardwareOptions {
  WSClientOptions client;
  // Waits between control connections: 1, 2, 4, 8, 16 s, then always 32 s.
  Duration first_backoff = std::chrono::seconds(1);
  Duration doubling_limit = std::chrono::seconds(30);
  Duration serial_read_timeout = std::chrono::milliseconds(150);
  // How accessory boards are looked for (the USB serial ports by default).
  PeripheralDiscoveryOptions discovery = default_peripheral_discovery_options();
};

// Returns an error only when bring-up failed; otherwise returns when `stop`
// is cancelled, or at once when the management channel refuses the control
// client. `management`, `media` and `console` may be null.
Error run_hardware(std::stop_token stop, const Config& config, std::shared_ptr<EventQueue> events,
                   ManagementClient* management, MediaSupervisor* media,
                   std::shared_ptr<Logger> logger, ConsoleNotifier* console,
                   const HardwareOptions& options = {});

}  // namespace trundled
