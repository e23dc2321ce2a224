#pragma once
// Firmata framing (version 2, which follows MIDI): a parser that turns the
// byte stream of an accessory board into messages, keeping its state across
// reads, and the 7-bit pair encoding Firmata uses for 8-bit payloads inside
// SysEx messages. No input or output happens here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rover/trundled/base/error.h"

namespace trundled {

inline constexpr uint8_t kFirmataSysexStart = 0xF0;
inline constexpr uint8_t kFirmataSysexEnd = 0xF7;

// The largest self-description a board may send (JSON text).
inline constexpr std::size_t kFirmataMaxDescriptionBytes = 8192;

// The most bytes collected for one SysEx message (its command byte included).
// The largest message a board sends is its self-description: the command and
// sub-command bytes, then the document in 7-bit pairs. A longer message is
// refused, so that a board that never ends a SysEx cannot grow our memory.
inline constexpr std::size_t kFirmataMaxSysexBytes = 2 + 2 * kFirmataMaxDescriptionBytes;

struct FirmataMessage {
  // The command byte as received (channel bits included), or for SysEx the
  // first byte after the start.
  uint8_t command = 0;
  // Data bytes as received (7-bit values); for SysEx not decoded.
  std::string data;
  bool sysex = false;

  bool operator==(const FirmataMessage&) const = default;
};

class FirmataParser {
 public:
  explicit FirmataParser(std::size_t max_sysex = kFirmataMaxSysexBytes) : max_sysex_(max_sysex) {}

  struct FeedResult {
    std::vector<FirmataMessage> messages;  // completed before any failure, in order
    Error error;
  };
  // Parses the bytes; on a failure the rest of `bytes` is not looked at and
  // the parser is idle again.
  FeedResult feed(std::string_view bytes);

 private:
  void reset_fixed();
  void reset_sysex();

  const std::size_t max_sysex_;
  bool in_sysex_ = false;
  std::string sysex_;
  uint8_t command_ = 0;
  std::string data_;
  int expected_ = 0;
};

// Data bytes taken by a command byte outside SysEx.
int firmata_data_bytes(uint8_t command);

// Pairs of (low 7 bits, high bit) back into bytes.
Result<std::string> decode_firmata7_bit(std::string_view bytes);
// Each byte as the pair (b & 0x7F, b >> 7).
std::string encode_firmata7_bit(std::string_view bytes);

// One SysEx message: F0, the command, the (already 7-bit) data, F7.
std::string firmata_sysex(uint8_t command, std::string_view data);

}  // namespace trundled
