/*
 * Encodes each robot command as an opcode followed by its arguments and passes the bytes to write,
 * which alone touches the port. Arguments that are refused, such as an empty packet list or a bad
 * song slot, return an error before anything is sent. An empty Error means that the port took
 * every byte.
 */
#include "rover/trundled/robot/serial_adapter.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace trundled {

SerialAdapter::SerialAdapter(std::shared_ptr<SerialPort> port, std::shared_ptr<Logger> log)
    : port_(std::move(port)), log_(std::move(log)) {}

Error SerialAdapter::write(std::string_view bytes) {
  MutexLock lock(mu_);
  auto n = port_->write(bytes);
  if (!n) return n.error();
  if (*n < bytes.size()) return Error(fmt::format("short write {}/{}", *n, bytes.size()));
  return {};
}

Error SerialAdapter::send_raw(std::string_view bytes) { return write(bytes); }

Error SerialAdapter::start_oi() {
  const char b[] = {static_cast<char>(oi::kStart)};
  return write({b, sizeof b});
}

Error SerialAdapter::seek_dock() {
  const char b[] = {static_cast<char>(oi::kSeekDock)};
  return write({b, sizeof b});
}

Error SerialAdapter::drive_direct(int16_t left, int16_t right) {
  // The unsigned cast keeps the two's complement bits, sent high byte first: -200 is 0xFF38 and
  // goes out as 0xFF, 0x38.
  auto r = static_cast<uint16_t>(right);
  auto l = static_cast<uint16_t>(left);
  const char b[] = {static_cast<char>(oi::kDriveDirect), static_cast<char>(r >> 8),
                    static_cast<char>(r & 0xff), static_cast<char>(l >> 8),
                    static_cast<char>(l & 0xff)};
  return write({b, sizeof b});
}

Error SerialAdapter::start_sensor_stream(std::span<const uint8_t> packets) {
  if (packets.empty()) return Error("sensor stream requires packets");
  std::string b;
  b.reserve(packets.size() + 2);
  b.push_back(static_cast<char>(oi::kStream));
  // The count precedes the ids, so packets 100, 21 and 34 go out as 148, 3, 100, 21, 34.
  b.push_back(static_cast<char>(packets.size()));
  for (uint8_t id : packets) b.push_back(static_cast<char>(id));
  return write(b);
}

Error SerialAdapter::play_song(int slot, std::span<const SongNote> notes) {
  if (notes.empty()) return Error("song requires at least one note");
  if (notes.size() > kMaxSongNotes)
    return Error(fmt::format("song supports up to {} notes, got {}", kMaxSongNotes, notes.size()));
  if (slot < 0 || slot > 4) return Error("song slot must be 0-4");
  std::string song;
  song.reserve(3 + 2 * notes.size());
  song.push_back(static_cast<char>(oi::kSong));
  song.push_back(static_cast<char>(slot));
  song.push_back(static_cast<char>(notes.size()));
  for (const auto& n : notes) {
    // Clamping keeps each value within one byte: note 20 becomes 31 and duration 300 becomes 255.
    song.push_back(static_cast<char>(std::clamp(n.note, 31, 127)));
    song.push_back(static_cast<char>(std::clamp(n.duration, 1, 255)));
  }
  // Play follows only a fully written song; the lock is free between the two writes, so another
  // command may go out there.
  if (Error err = write(song)) return err;
  const char play[] = {static_cast<char>(oi::kPlay), static_cast<char>(slot)};
  return write({play, sizeof play});
}

}  // namespace trundled
