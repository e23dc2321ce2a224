#pragma once
// The only writer of Open Interface commands to the robot. Each command is one
// write under the adapter's lock, so that the bytes of two commands never
// interleave on the wire. Replies are not interpreted.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "rover/trundled/base/error.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/base/mutex.h"
#include "rover/trundled/platform/serial_port.h"

namespace trundled {

// Open Interface opcodes sent by the daemon.
namespace oi {
inline constexpr uint8_t kStart = 128;
inline constexpr uint8_t kSong = 140;
inline constexpr uint8_t kPlay = 141;
inline constexpr uint8_t kSeekDock = 143;
inline constexpr uint8_t kPwmMotors = 144;
inline constexpr uint8_t kDriveDirect = 145;
inline constexpr uint8_t kStream = 148;
}  // namespace oi

// The sensor packets the daemon streams: the group of all sensor packets
// (100), Charging State (21) and Charging Sources Available (34).
inline constexpr std::array<uint8_t, 3> kSensorPackets = {100, 21, 34};

struct SongNote {
  int note = 0;      // MIDI note number; sent clamped to 31..127
  int duration = 0;  // in 1/64 s; sent clamped to 1..255
};

inline constexpr int kMaxSongNotes = 16;

class SerialAdapter {
 public:
  // The port belongs to hardware bring-up, which closes it.
  SerialAdapter(std::shared_ptr<SerialPort> port, std::shared_ptr<Logger> log);

  // All bytes in one write under the lock. A port error is returned as is;
  // a partial write fails with "short write <written>/<given>".
  Error write(std::string_view bytes) EXCLUDES(mu_);

  Error send_raw(std::string_view bytes);
  Error start_oi();
  Error seek_dock();
  // Right wheel first on the wire; no clamping here.
  Error drive_direct(int16_t left, int16_t right);
  Error start_sensor_stream(std::span<const uint8_t> packets);
  // Song into `slot` (0..4), then Play of that slot, as two separate writes.
  Error play_song(int slot, std::span<const SongNote> notes);

  const std::shared_ptr<Logger>& logger() const { return log_; }

 private:
  Mutex mu_;                                // one command on the wire at a time
  const std::shared_ptr<SerialPort> port_;  // written to under mu_
  std::shared_ptr<Logger> log_;
};

}  // namespace trundled
