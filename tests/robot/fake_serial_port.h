#pragma once
// A scripted serial port for the robot tests: reads serve queued chunks (an
// empty chunk is a read time-out), optionally moving a manual clock first;
// writes are recorded and can be cut short or failed.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "rover/trundled/base/clock.h"
#include "rover/trundled/platform/serial_port.h"
#include "tests/support/support.h"

namespace trundled::testing {

// 19, n, the packets, and the checksum that makes the frame sum to zero.
inline std::string sensor_frame(const std::string& packets) {
  std::string f;
  f.push_back(19);
  f.push_back(static_cast<char>(packets.size()));
  f += packets;
  uint8_t sum = 0;
  for (char c : f) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  f.push_back(static_cast<char>(-sum));
  return f;
}

// A frame of the daemon's layout: packet 100 (80 bytes of `fill`), 21, 34.
inline std::string standard_frame(uint8_t state, uint8_t sources, char fill = 0) {
  return sensor_frame(bytes({100}) + std::string(80, fill) + bytes({21, state, 34, sources}));
}

class FakeSerialPort : public SerialPort {
 public:
  struct Chunk {
    std::string data;                      // empty: a read time-out
    std::chrono::milliseconds advance{0};  // moves `clock` before the chunk is served
    bool waiting = false;  // already arrived: read_ready() serves it as well as read()
  };

  ManualClock* clock = nullptr;
  std::deque<Chunk> chunks;
  // Stopped when every chunk has been served; reads then fail.
  std::stop_source* stop_when_empty = nullptr;
  std::optional<std::size_t> accept;  // bytes accepted per write (all when unset)
  Error write_error;

  Result<std::size_t> read_ready(char* buf, std::size_t n) override {
    {
      std::lock_guard lock(mu_);
      if (chunks.empty() || !chunks.front().waiting) return std::size_t{0};
    }
    return read(buf, n);
  }

  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::lock_guard lock(mu_);
    if (chunks.empty()) {
      if (stop_when_empty) stop_when_empty->request_stop();
      return Error("read /dev/fake: input/output error");
    }
    Chunk& c = chunks.front();
    if (clock) clock->advance(c.advance);
    c.advance = {};
    std::size_t take = std::min(n, c.data.size());
    std::copy_n(c.data.data(), take, buf);
    c.data.erase(0, take);
    if (c.data.empty()) chunks.pop_front();
    return take;
  }

  Result<std::size_t> write(std::string_view b) override {
    std::lock_guard lock(mu_);
    if (write_error) return write_error;
    std::size_t n = accept ? std::min(*accept, b.size()) : b.size();
    writes_.emplace_back(b.substr(0, n));
    return n;
  }

  Error close() override { return {}; }

  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

}  // namespace trundled::testing
