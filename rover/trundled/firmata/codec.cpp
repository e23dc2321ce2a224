/*
 * Cuts a serial byte stream into Firmata messages and converts payloads to and from 7-bit pairs.
 * feed() is a state machine that is either inside a SysEx message, partway through a fixed-length
 * one, or idle; an unfinished message stays in the members until the next call.
 * firmata_data_bytes() tells it how many data bytes to collect after a command.
 */
#include "rover/trundled/firmata/codec.h"

#include <fmt/format.h>

namespace trundled {

int firmata_data_bytes(uint8_t command) {
  // Commands below 0xF0 carry a channel in their low four bits, so 0xE3 is looked up as 0xE0. From
  // 0xF0 up the whole byte counts.
  switch (command & 0xF0) {
    case 0x80:
    case 0x90:
    case 0xA0:
    case 0xE0:
      return 2;
    case 0xC0:
    case 0xD0:
      return 1;
    case 0xB0:
      return 0;
    default:
      break;
  }
  switch (command) {
    case 0xF4:
    case 0xF5:
    case 0xF9:
      return 2;
    default:
      // With zero data bytes, feed() emits an unlisted command as a complete message at once.
      return 0;
  }
}

void FirmataParser::reset_fixed() {
  command_ = 0;
  data_.clear();
  expected_ = 0;
}

void FirmataParser::reset_sysex() {
  in_sysex_ = false;
  sysex_.clear();
}

FirmataParser::FeedResult FirmataParser::feed(std::string_view bytes) {
  FeedResult out;
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (in_sysex_) {
      if (b == kFirmataSysexEnd) {
        if (sysex_.empty()) {
          reset_sysex();
          out.error = Error("Firmata SysEx message is missing a feature byte");
          return out;
        }
        // The first collected byte is the command: F0 79 02 05 F7 becomes command 79 with data 02
        // 05.
        out.messages.push_back(
            FirmataMessage{static_cast<uint8_t>(sysex_[0]), sysex_.substr(1), true});
        reset_sysex();
      } else if (b & 0x80) {
        reset_sysex();
        out.error = Error(fmt::format("invalid 8-bit value 0x{:02x} inside Firmata SysEx", b));
        // Tested before the byte is added, so a message of exactly max_sysex_ bytes is accepted.
        return out;
      } else if (sysex_.size() >= max_sysex_) {
        reset_sysex();
        out.error = Error(fmt::format("Firmata SysEx message is longer than {} bytes", max_sysex_));
        return out;
      } else {
        sysex_.push_back(c);
      }
      continue;
    }
    if (b == kFirmataSysexStart) {
      in_sysex_ = true;
      sysex_.clear();
      reset_fixed();
    } else if (b & 0x80) {
      // A new command byte drops a fixed-length message still short of data.
      command_ = b;
      data_.clear();
      expected_ = firmata_data_bytes(b);
      if (expected_ == 0) {
        out.messages.push_back(FirmataMessage{b, {}, false});
        reset_fixed();
      }
    } else if (expected_ > 0) {
      data_.push_back(c);
      if (data_.size() == static_cast<std::size_t>(expected_)) {
        out.messages.push_back(FirmataMessage{command_, data_, false});
        reset_fixed();
      }
    }
    // A data byte with nothing pending is dropped: there is no running status.
  }
  return out;
}

Result<std::string> decode_firmata7_bit(std::string_view bytes) {
  if (bytes.size() % 2 != 0)
    return Error(fmt::format("Firmata 7-bit payload has odd length {}", bytes.size()));
  std::string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const auto lo = static_cast<uint8_t>(bytes[i]);
    const auto hi = static_cast<uint8_t>(bytes[i + 1]);
    // The second byte holds just the top bit, so it can be 0 or 1: the pair 69 01 gives 0xE9.
    if (lo >= 0x80 || hi > 1) return Error(fmt::format("invalid Firmata 7-bit pair at byte {}", i));
    out.push_back(static_cast<char>(lo | (hi << 7)));
  }
  return out;
}

std::string encode_firmata7_bit(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    out.push_back(static_cast<char>(b & 0x7F));
    out.push_back(static_cast<char>(b >> 7));
  }
  return out;
}

std::string firmata_sysex(uint8_t command, std::string_view data) {
  std::string msg;
  msg.reserve(data.size() + 3);
  msg.push_back(static_cast<char>(kFirmataSysexStart));
  msg.push_back(static_cast<char>(command));
  msg.append(data);
  msg.push_back(static_cast<char>(kFirmataSysexEnd));
  return msg;
}

}  // namespace trundled
