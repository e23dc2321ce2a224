#include "rover/trundled/daemon/hardware.h"

#include <fmt/format.h>

#include <thread>

#include "rover/trundled/base/stop.h"
#include "rover/trundled/base/teardown.h"
#include "rover/trundled/base/text.h"
#include "rover/trundled/base/thread_name.h"
#include "rover/trundled/daemon/hardware_selection.h"
#include "rover/trundled/firmata/discovery.h"
#include "rover/trundled/firmata/peripheral_manager.h"
#include "rover/trundled/management/management.h"
#include "rover/trundled/platform/service_notify.h"
#include "rover/trundled/robot/auto_charge.h"
#include "rover/trundled/robot/sensor_stream.h"
#include "rover/trundled/robot/serial_adapter.h"

namespace trundled {

namespace {

// Everything bring-up creates, torn down in the fixed order whatever step was
// reached. Each member is set only once its object exists.
struct Hardware {
  ConsoleNotifier* console = nullptr;
  ManagementClient* management = nullptr;
  std::shared_ptr<Logger> logger;
  ChildStopSource stop;
  std::shared_ptr<SerialPort> port;
  std::shared_ptr<PeripheralManager> manager;
  std::optional<RoverHardwareControllers> controllers;
  std::shared_ptr<WSClient> client;
  bool started = false;  // "trundled started ..." was shown
  std::vector<std::jthread> tasks;

  explicit Hardware(std::stop_token parent) : stop(std::move(parent)) {}

  // Also runs when bring-up or the control loop throws: every step runs
  // whatever an earlier one did, and the robot is stopped first of all that
  // can fail.
  ~Hardware() {
    Logger* log = logger.get();
    if (started) {
      teardown_step(log, "stop notice", [&] { notify(console, "trundled stopped."); });
      teardown_step(log, "prepare shutdown", [&] {
        if (Error err = client->prepare_shutdown(); err && log != nullptr)
          log->logf("prepare shutdown failed: {}", err.message());
      });
    }
    if (client && management)
      teardown_step(log, "release control client",
                    [&] { management->clear_runtime(client.get()); });
    if (controllers) teardown_step(log, "close controllers", [&] { controllers->close(); });
    if (manager)
      teardown_step(log, "close peripherals", [&] {
        manager->close();
        manager->failures().set_on_push(nullptr);
      });
    if (port)
      teardown_step(log, "close serial port", [&] {
        if (Error err = port->close(); err && log != nullptr)
          log->logf("close serial port failed: {}", err.message());
      });
    // The readers see their ports fail first, then the cancelled token.
    stop.request_stop();
    for (auto& t : tasks)
      if (t.joinable()) t.join();
    // The client's timers may still use the adapter and the controllers.
    client.reset();
  }
};

}  // namespace

Error run_hardware(std::stop_token root_stop, const Config& config,
                   std::shared_ptr<EventQueue> events, ManagementClient* management,
                   MediaSupervisor* media, std::shared_ptr<Logger> logger, ConsoleNotifier* console,
                   const HardwareOptions& options) {
  Hardware hw(std::move(root_stop));
  hw.console = console;
  hw.management = management;
  hw.logger = logger;
  const std::stop_token stop = hw.stop.token();

  auto port =
      open_serial_port(config.serial.device, config.serial.baud, options.serial_read_timeout,
                       /*reopen=*/true);
  if (!port) return Error::wrap("open serial", port.error());
  hw.port = std::shared_ptr<SerialPort>(std::move(*port));

  auto manager = discover_peripheral_manager(stop, config.serial.device, logger, options.discovery);
  if (!manager) {
    notify(console, "Rover peripheral startup failed: " + manager.error().message());
    return Error::wrap("discover rover peripherals", manager.error());
  }
  hw.manager = *manager;

  auto frames = std::make_shared<RawFrameQueue>(kRawFrameQueueCapacity);
  auto samples = std::make_shared<SensorSampleQueue>(kSensorSampleQueueCapacity);
  auto streamer = std::make_shared<SensorStreamer>(hw.port, frames, samples, logger);
  hw.tasks.emplace_back([streamer, stop] {
    name_this_thread("sensor-reader");
    streamer->run(stop);
  });

  auto adapter = std::make_shared<SerialAdapter>(hw.port, logger);

  auto controllers = resolve_rover_hardware_controllers(config, hw.manager, logger);
  if (!controllers) {
    notify(console, "Rover peripheral startup failed while selecting hardware: " +
                        controllers.error().message());
    return Error::wrap("resolve rover hardware controllers", controllers.error());
  }
  hw.controllers = std::move(*controllers);

  if (auto pi = hw.manager->pi_gpio_provider()) {
    if (Error err = pi->start(stop, hw.manager->logger())) {
      if (logger) logger->logf("internal peripheral: {}", err.message());
      notify(console, "Pi GPIO background function unavailable: " + err.message());
    }
  }

  for (const auto& line : hw.manager->startup_broadcasts()) notify(console, line);
  for (const auto& line : hw.controllers->startup_broadcasts()) notify(console, line);

  // A board's failure is announced by the thread that finds it, as it
  // happens: the alert never waits.
  BoundedQueue<PeripheralFailure>& failures = hw.manager->failures();
  auto announce = [&failures, console] {
    while (auto failure = failures.try_pop())
      notify(console, fmt::format("Rover peripheral {} ({}) disconnected: {}. Reconnect it and "
                                  "restart trundled.",
                                  quote(failure->name), failure->id, failure->error.message()));
  };
  failures.set_on_push(announce);
  announce();  // a board that failed during bring-up

  auto auto_charge = std::make_shared<AutoChargeController>(adapter, events, logger);
  WSClientDeps deps;
  deps.adapter = adapter;
  deps.sensor_frames = frames;
  deps.sensor_reader = streamer;
  deps.events = events;
  deps.servo = hw.controllers->camera_servo;
  deps.headlight = hw.controllers->headlight;
  deps.laser = hw.controllers->laser;
  deps.peripherals = hw.manager;
  deps.logger = logger;
  deps.console = console;
  hw.client = new_ws_client(stop, config, std::move(deps), options.client);
  hw.client->set_auto_charge(auto_charge, samples);

  // A restart, reboot or update already under way has shut the client down:
  // no control loop then, and the hardware goes again.
  if (management != nullptr && !management->set_runtime(hw.client, media)) return {};

  notify(console, "trundled started and hardware initialization completed.");
  hw.started = true;
  service_ready("control loop running");

  Duration backoff = options.first_backoff;
  while (!stop.stop_requested()) {
    if (Error err = hw.client->run(stop); err && logger)
      logger->logf("websocket loop ended: {}", err.message());
    if (!sleep_reporting_alive(stop, backoff)) break;
    if (backoff < options.doubling_limit) backoff = Duration(backoff.ns * 2);
  }
  return {};
}

}  // namespace trundled
