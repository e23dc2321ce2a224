#pragma once
// A robot on a pseudo-terminal for the end-to-end tests and the load run: it
// streams a sensor frame every 15 ms and keeps what the daemon writes, with the
// time each piece arrived. It can stop draining its port, as a robot whose
// serial link wedged would, fall silent, and lose its serial adapter (the port
// hangs up) and get it back under the same path.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/support.h"

namespace trundled::testing {

// One frame of packets 100, 21 and 34 (not charging) with a valid checksum.
std::string sensor_frame();

class StandInRobot {
 public:
  using Steady = std::chrono::steady_clock;
  // Sees every piece the daemon wrote, on the robot's thread.
  using BytesSeen = std::function<void(Steady::time_point, std::string_view)>;

  explicit StandInRobot(BytesSeen seen = {});
  ~StandInRobot();
  StandInRobot(const StandInRobot&) = delete;
  StandInRobot& operator=(const StandInRobot&) = delete;

  // The path the daemon opens: a link to the current terminal, the same
  // after the adapter was plugged back.
  const std::string& device() const { return link_; }
  // With false the robot stops reading its port: the daemon's writes back up.
  void drain(bool on) { draining_ = on; }
  // With false the robot sends no frames (it reads on).
  void stream(bool on) { streaming_ = on; }
  // The adapter pulled out: the terminal goes away, and whoever holds it open
  // gets a hang-up and EIO from then on.
  void unplug();
  // The adapter plugged back: a new terminal under the same path.
  void plug();
  // Everything the daemon wrote so far.
  std::string received() const;
  // When `bytes` had arrived whole among what came after `since`, waiting up
  // to `within` for them.
  std::optional<Steady::time_point> arrival(
      std::string_view bytes, Steady::time_point since,
      std::chrono::milliseconds within = std::chrono::milliseconds::zero()) const;

 private:
  void run();
  void open_terminal();

  TempDir dir_;
  std::string link_;
  std::mutex port_mu_;  // guards the terminal against the robot's thread
  std::unique_ptr<PtyPair> pty_;
  UniqueFd keep_;  // keeps the terminal alive between the daemon's opens
  BytesSeen seen_;
  std::atomic<bool> draining_{true};
  std::atomic<bool> streaming_{true};
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::vector<std::pair<Steady::time_point, std::string>> pieces_;
  std::thread thread_;
};

}  // namespace trundled::testing
