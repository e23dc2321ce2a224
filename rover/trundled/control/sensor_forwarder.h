#pragma once
// What the server sees of the rover on the control connection besides the
// acknowledgements: sensor frames as they arrive, the actuator state whenever
// it changes, and the sensor watchdog that notices when the frames stop.
//
// While a connection is up, its I/O thread borrows the robot's port from the
// sensor reader and reads the frames itself, so that each goes out without a
// thread hand-off; the reader thread reads whenever there is no connection or
// the port failed under the borrower, and its frames come through the raw
// frame queue.
//
// Threading: state and refresh_state are thread-safe; attach and detach run on
// Run's thread; everything else runs on the connection's I/O thread, woken by
// the port, the sensor reader's and the state's pushes and by one timer per
// idle period, except the watchdog's recovery step, which it hands to the
// control client's loop.

#include <chrono>
#include <memory>
#include <optional>

#include "rover/trundled/actuators/controllers.h"
#include "rover/trundled/base/clock.h"
#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/executor.h"
#include "rover/trundled/base/json.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/base/mutex.h"
#include "rover/trundled/base/queue.h"
#include "rover/trundled/base/thread_checker.h"
#include "rover/trundled/control/connection_record.h"
#include "rover/trundled/control/link_safety.h"
#include "rover/trundled/robot/sensor_stream.h"

namespace trundled {

class WebSocketConnection;

// The actuator state announced to the server; absent means no such output.
struct RoverState {
  std::optional<bool> headlight_on;
  std::optional<bool> laser_on;
  Json to_json() const;
};

// Everything must outlive the forwarder; the toggles may be null.
struct SensorForwarderDeps {
  std::shared_ptr<RawFrameQueue> frames;
  std::shared_ptr<SensorStreamer> reader;  // lends the port; may be null
  std::shared_ptr<ToggleController> headlight;
  std::shared_ptr<ToggleController> laser;
  LinkSafety* safety = nullptr;
  Executor* loop = nullptr;  // the control client's, where the recovery runs
  const Clock* clock = nullptr;
  std::shared_ptr<Logger> log;
};

class SensorForwarder {
 public:
  // `sensor_idle` is the watchdog's idle period.
  SensorForwarder(SensorForwarderDeps deps, Duration sensor_idle);

  RoverState state() const;
  // Asks the toggles; a change is sent on the attached connection.
  void refresh_state();

  // Starts on `conn`: the frames that queued before it, the state now, then
  // both as they come, and the watchdog.
  void attach(WebSocketConnection& conn, std::shared_ptr<ConnectionRecord> record);
  // Ends the wake-ups by the reader's and the state's pushes (waits for one
  // in progress) and gives the port back once the I/O thread stops reading
  // it (at the latest when the connection goes). The timer ends with the
  // connection.
  void detach();

 private:
  // One connection's watchdog: I/O thread only (`io` checks it), but
  // `last_recovery`, which is the client loop's.
  struct Watch {
    ThreadChecker io;
    std::shared_ptr<ConnectionRecord> record;
    std::chrono::steady_clock::time_point last_steady;  // the last frame sent
    Clock::TimePoint last_frame;
    std::chrono::steady_clock::time_point seen;        // the last frame the watchdog knows of
    std::chrono::steady_clock::time_point idle_since;  // start of the current period
    bool send_failed = false;
    std::optional<Clock::TimePoint> last_recovery;
  };
  struct Borrow;
  void forward_frames(WebSocketConnection& conn, Watch& watch);
  void forward_frame(WebSocketConnection& conn, Watch& watch, std::string_view frame);
  void send_state(WebSocketConnection& conn);
  void watch_sensors(WebSocketConnection& conn, std::shared_ptr<Watch> watch);

  const SensorForwarderDeps deps_;
  const Duration sensor_idle_;
  // The attached connection and its borrowing of the port; Run's thread.
  WebSocketConnection* conn_ = nullptr;
  std::shared_ptr<Borrow> borrow_;
  BoundedQueue<bool> state_changed_{1};
  mutable Mutex state_mu_;
  RoverState state_ GUARDED_BY(state_mu_);
};

}  // namespace trundled
