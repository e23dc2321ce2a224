#include "rover/trundled/platform/websocket_frames.h"

#include <algorithm>

#include "rover/trundled/base/text.h"

namespace trundled::wsio {

namespace {

using WebsocketError = boost::beast::websocket::error;

// The cast matters where char is signed: 0x81 would otherwise widen to a negative number and spoil
// the shifts and ORs built on it.
uint8_t byte_at(std::string_view bytes, std::size_t i) { return static_cast<uint8_t>(bytes[i]); }

Incoming failed(std::size_t used, WebsocketError error, uint16_t close_code) {
  Incoming in;
  in.kind = Incoming::kFailed;
  in.used = used;
  in.error = error;
  in.close_code = close_code;
  return in;
}

// Codes a peer may put in a close frame; the rest are reserved or must not
// travel on the wire.
bool valid_close_code(uint16_t code) {
  // The gaps are deliberate: 1005 and 1006, for instance, only report locally that a code was
  // missing or the connection broke.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

Incoming FrameReader::next(std::string_view received, std::string& message) {
  std::size_t pos = 0;
  for (;;) {
    if (in_frame_) {
      const std::size_t take =
          static_cast<std::size_t>(std::min<uint64_t>(remaining_, received.size() - pos));
      const std::string_view piece = received.substr(pos, take);
      pos += take;
      remaining_ -= take;
      if (!discarding_) {
        if (text_ && !utf8_.feed(piece))
          return failed(pos, WebsocketError::bad_frame_payload, kCloseBadPayload);
        message.append(piece);
      }
      if (remaining_ > 0) return {Incoming::kNeedMore, pos};
      in_frame_ = false;
      if (!frame_fin_) continue;
      in_message_ = false;
      if (!discarding_ && text_ && !utf8_.complete())
        return failed(pos, WebsocketError::bad_frame_payload, kCloseBadPayload);
      return {Incoming::kMessage, pos};
    }

    const std::string_view rest = received.substr(pos);
    if (rest.size() < 2) return {Incoming::kNeedMore, pos};
    const uint8_t b0 = byte_at(rest, 0), b1 = byte_at(rest, 1);
    const bool fin = (b0 & 0x80) != 0;
    const auto opcode = static_cast<Opcode>(b0 & 0x0F);
    if ((b0 & 0x70) != 0)
      return failed(pos, WebsocketError::bad_reserved_bits, kCloseProtocolError);
    // A server never masks its frames.
    if ((b1 & 0x80) != 0) return failed(pos, WebsocketError::bad_masked_frame, kCloseProtocolError);
    std::size_t header = 2;
    uint64_t length = b1 & 0x7F;
    if (length == 126) header = 4;
    if (length == 127) header = 10;
    if (rest.size() < header) return {Incoming::kNeedMore, pos};
    if (header > 2) {
      length = 0;
      for (std::size_t i = 2; i < header; ++i) length = (length << 8) | byte_at(rest, i);
      // The shortest form is the only one allowed, and the top bit is never set.
      const uint64_t least = header == 4 ? 126 : 0x10000;
      if (length < least || (length >> 63) != 0)
        return failed(pos, WebsocketError::bad_size, kCloseProtocolError);
    }

    if ((b0 & 0x08) != 0) {  // a control frame
      if (opcode != Opcode::kClose && opcode != Opcode::kPing && opcode != Opcode::kPong)
        return failed(pos, WebsocketError::bad_opcode, kCloseProtocolError);
      if (!fin) return failed(pos, WebsocketError::bad_control_fragment, kCloseProtocolError);
      if (length > kMaxControlPayload)
        return failed(pos, WebsocketError::bad_control_size, kCloseProtocolError);
      if (rest.size() < header + length) return {Incoming::kNeedMore, pos};
      Incoming in;
      in.kind = Incoming::kControl;
      in.used = pos + header + length;
      in.control = opcode;
      in.payload = rest.substr(header, length);
      if (opcode == Opcode::kClose) {
        if (length == 1) return failed(pos, WebsocketError::bad_close_size, kCloseProtocolError);
        if (length >= 2 && !valid_close_code(parse_close(in.payload).code))
          return failed(pos, WebsocketError::bad_close_code, kCloseProtocolError);
        if (length > 2 && !is_valid_utf8(in.payload.substr(2)))
          return failed(pos, WebsocketError::bad_close_payload, kCloseProtocolError);
      }
      return in;
    }

    if (opcode == Opcode::kContinuation) {
      if (!in_message_) return failed(pos, WebsocketError::bad_continuation, kCloseProtocolError);
    } else if (opcode == Opcode::kText || opcode == Opcode::kBinary) {
      if (in_message_) return failed(pos, WebsocketError::bad_data_frame, kCloseProtocolError);
      in_message_ = true;
      text_ = opcode == Opcode::kText;
      utf8_.reset();
    } else {
      return failed(pos, WebsocketError::bad_opcode, kCloseProtocolError);
    }
    // Refused before its payload arrives: a huge message is never buffered.
    if (!discarding_) {
      if (length > limit_ - message.size())
        return failed(pos, WebsocketError::message_too_big, kCloseTooBig);
      message.reserve(message.size() + static_cast<std::size_t>(length));
    }
    pos += header;
    in_frame_ = true;
    frame_fin_ = fin;
    remaining_ = length;
  }
}

void append_client_frame(std::string& out, Opcode opcode, std::string_view payload, uint32_t mask) {
  const std::size_t size = payload.size();
  out.push_back(static_cast<char>(0x80 | static_cast<uint8_t>(opcode)));
  if (size < 126) {
    // The high bit marks the frame as masked. A size of 300 takes the next form: 126, then 0x01
    // 0x2C.
    out.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((static_cast<uint64_t>(size) >> shift) & 0xFF));
  }
  const char key[4] = {static_cast<char>(mask >> 24), static_cast<char>(mask >> 16),
                       static_cast<char>(mask >> 8), static_cast<char>(mask)};
  out.append(key, sizeof key);
  const std::size_t start = out.size();
  out.append(payload);
  // The pointer is taken after the append, which may reallocate, and starts past any earlier
  // frames in the buffer.
  char* p = out.data() + start;
  for (std::size_t i = 0; i < size; ++i) p[i] ^= key[i & 3];
}

std::string close_payload(uint16_t code, std::string_view reason) {
  // Two bytes of the control payload limit go to the code.
  std::size_t keep = std::min(reason.size(), kMaxControlPayload - 2);
  // Never cut inside a character: back off over continuation bytes.
  if (keep < reason.size())
    while (keep > 0 && (byte_at(reason, keep) & 0xC0) == 0x80) --keep;
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  payload.append(reason.substr(0, keep));
  return payload;
}

CloseReason parse_close(std::string_view payload) {
  CloseReason reason;
  // Too short for a code: the result keeps its default values.
  if (payload.size() < 2) return reason;
  reason.code = static_cast<uint16_t>(byte_at(payload, 0) << 8 | byte_at(payload, 1));
  reason.reason.assign(payload.substr(2));
  return reason;
}

}  // namespace trundled::wsio
