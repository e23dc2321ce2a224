#pragma once
// The WebSocket framing a client link speaks, without any I/O: the server's
// frames taken apart and joined into messages, and the client's masked frames
// put together. The link reads its socket itself and hands the bytes here, so
// that a message costs one pass over it and no composed operations.

#include <boost/beast/websocket/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rover/trundled/base/text.h"

namespace trundled::wsio {

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close codes of the closing handshake.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseBadPayload = 1007;
inline constexpr uint16_t kCloseTooBig = 1009;

// Most bytes of a control frame's payload, and so of a close reason with its
// two-byte code.
inline constexpr std::size_t kMaxControlPayload = 125;

// What the front of the received bytes holds.
struct Incoming {
  enum Kind {
    kNeedMore,  // no message or control frame complete yet
    kMessage,   // `message` holds a whole data message
    kControl,   // a ping, pong or close frame, in `control` and `payload`
    kFailed,    // the bytes break the protocol: `error`, and `close_code` to send
  } kind = kNeedMore;
  // Bytes taken from the front of `received`, in every case; the caller drops
  // them before the next look (after using `payload`, which points there).
  std::size_t used = 0;
  Opcode control = Opcode::kPing;
  std::string_view payload;
  boost::system::error_code error;
  uint16_t close_code = 0;
};

// Takes the server's frames apart and joins data frames into messages of at
// most `limit` bytes. Control frames may come between the frames of a
// message; a frame's payload is taken as it arrives, so the received bytes
// never need to hold a whole frame, and text is checked for UTF-8 as it
// arrives: a message that cannot be valid fails before its last frame.
class FrameReader {
 public:
  explicit FrameReader(std::size_t limit) : limit_(limit) {}

  // Looks at the bytes received and not yet used. Payload of data frames is
  // appended to `message`, which the caller leaves alone until kMessage; after
  // kFailed the reader is not used again.
  Incoming next(std::string_view received, std::string& message);

  // From now on data frames are checked for their framing only and their
  // payload is dropped: after our close frame, the rest of a message the
  // server had begun (and whatever follows it) is of no use.
  void discard_data() { discarding_ = true; }

 private:
  std::size_t limit_;
  bool in_message_ = false;  // a message's first frame was seen, its last not yet
  bool text_ = false;        // the message is text, checked by `utf8_` as it arrives
  bool discarding_ = false;  // payload of data frames is dropped unchecked
  bool in_frame_ = false;    // a data frame's header was taken, its payload not all yet
  bool frame_fin_ = false;   // that frame ends its message
  uint64_t remaining_ = 0;   // payload bytes of that frame still to come
  Utf8Checker utf8_;
};

// Appends one whole client frame: FIN set, the payload masked with `mask`.
void append_client_frame(std::string& out, Opcode opcode, std::string_view payload, uint32_t mask);

// A close frame's payload: the code, then the reason cut to fit a control
// frame (at a character boundary).
std::string close_payload(uint16_t code, std::string_view reason);

// A close frame's code and reason, as the peer sent them; code 0 when its
// close frame carried none.
struct CloseReason {
  uint16_t code = 0;
  std::string reason;
};
CloseReason parse_close(std::string_view payload);

}  // namespace trundled::wsio
