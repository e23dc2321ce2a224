/*
 * Tests the WebSocket framing on byte strings alone, without a socket. For the reading side,
 * events() plays the link: it feeds a FrameReader in pieces, removes the bytes each call used and
 * turns the results into lines of text that can be compared. The reader keeps the state of an
 * unfinished message between calls, while the caller owns both the receive buffer and the message
 * buffer. The writing side is checked by taking client frames and close payloads apart again.
 */
#include "rover/trundled/platform/websocket_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rover/trundled/base/text.h"
#include "tests/support/server_frame.h"

namespace trundled::wsio {
namespace {

using testing::server_frame;

// The final-fragment bit of a frame's first byte, combined with the opcode in the low four bits. A
// frame built without it leaves its message open.
constexpr uint8_t kFin = 0x80;
using WebsocketError = boost::beast::websocket::error;

// Expected and actual failures both pass through here, so a case matches only if the error text
// and the close code both agree.
std::string failure(boost::system::error_code error, uint16_t close_code) {
  return "failed: " + error.message() + ", close " + std::to_string(close_code);
}

// What a reader makes of `bytes` arriving `piece` bytes at a time, kept the
// way the link keeps them: one line per message, control frame or failure.
std::vector<std::string> events(std::string_view bytes, std::size_t piece,
                                std::size_t limit = 1000) {
  // One reader serves the whole run, because a message may be spread over many calls to next().
  FrameReader reader(limit);
  std::vector<std::string> seen;
  // `received` holds bytes not yet used. `message` must survive from call to call, since the
  // fragments of one message gather in it even when a control frame comes between them.
  std::string received, message;
  std::size_t fed = 0;
  // New bytes are fed only once the reader asks for more, so several frames that arrive in one
  // piece are all taken out first.
  for (;;) {
    const Incoming in = reader.next(received, message);
    std::string line;
    switch (in.kind) {
      // Leaves `line` empty, which is the sign below to feed more. The other kinds give at least a
      // prefix, so even an empty message counts as an event.
      case Incoming::kNeedMore:
        break;
      case Incoming::kMessage:
        line = "message " + message;
        message.clear();
        break;
      case Incoming::kControl:
        line = "control " + std::to_string(static_cast<int>(in.control)) + " " +
               std::string(in.payload);
        break;
      case Incoming::kFailed:
        // A failure is final: whatever follows the bad frame is never offered to the reader.
        seen.push_back(failure(in.error, in.close_code));
        return seen;
    }
    // Done for kNeedMore as well, so that bytes the reader has already taken from an unfinished
    // frame are not offered twice.
    received.erase(0, in.used);
    if (!line.empty()) {
      seen.push_back(line);
      continue;
    }
    // Input that ends inside a frame or message adds no line; the caller sees only what was
    // complete.
    if (fed == bytes.size()) return seen;
    // The last piece may be shorter: 15 bytes fed by 7 arrive as 7, 7 and 1.
    const std::size_t take = std::min(piece, bytes.size() - fed);
    received.append(bytes.substr(fed, take));
    fed += take;
  }
}

// Every way of splitting the bytes gives the same events.
void expect_events(std::string_view bytes, const std::vector<std::string>& expected,
                   std::size_t limit = 1000) {
  // Single bytes cut every header and character apart, 2 and 7 put the cuts at shifting places,
  // and size + 1 delivers everything at once.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, bytes.size() + 1})
    EXPECT_EQ(events(bytes, piece, limit), expected) << "fed " << piece << " bytes at a time";
}

TEST(FrameReader, JoinsFragmentsAroundControlFramesInAnySplit) {
  const std::string long_text(300, 'L');
  const std::string bytes =
      server_frame(kFin | 0x1, R"({"type":"drive"})") +            // one frame
      server_frame(0x1, "hel") + server_frame(kFin | 0x9, "p1") +  // ping between
      server_frame(0x0, "") + server_frame(kFin | 0x0, "lo") +     // empty middle
      server_frame(kFin | 0xA, "7") +                              // pong
      server_frame(kFin | 0x2, std::string("\0\xff", 2)) +         // binary
      server_frame(kFin | 0x1, long_text) +                        // 16-bit length
      server_frame(kFin | 0x1, "") + server_frame(0x1, "caf\xc3") +
      server_frame(kFin | 0x0, "\xa9") +  // é split
      server_frame(kFin | 0x8,
                   "\x03\xe9"
                   "bye");
  // The ping is listed before "hello" because it is reported as soon as it is whole, while the
  // message around it is still open. The binary line needs its length, 8 + 2 = 10, as a plain
  // literal would end at the NUL.
  expect_events(bytes, {
                           R"(message {"type":"drive"})",
                           "control 9 p1",
                           "message hello",
                           "control 10 7",
                           std::string("message \0\xff", 10),
                           "message " + long_text,
                           "message ",
                           "message caf\xc3\xa9",
                           "control 8 \x03\xe9"
                           "bye",
                       });
}

// Each case breaks one rule and names the close code to send. Frames written out by hand use octal
// escapes where letters follow, since a hex escape would swallow letters such as "abcd". In the
// masked case, \202 is the mask bit plus length 2, followed by a 4-byte key and 2 bytes of
// payload.
TEST(FrameReader, RefusesWhatBreaksTheProtocol) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string failure;
  };
  // One byte over the default limit of events(). The fragmented case reaches the same total, 600 +
  // 401 = 1001, though neither fragment is too big alone.
  const std::string too_big(1001, 'x');
  const Case cases[] = {
      {"masked server frame", std::string("\201\202abcdxy", 8),
       failure(WebsocketError::bad_masked_frame, 1002)},
      {"reserved bits", server_frame(kFin | 0x40 | 0x1, "x"),
       failure(WebsocketError::bad_reserved_bits, 1002)},
      {"unknown data opcode", server_frame(kFin | 0x3, "x"),
       failure(WebsocketError::bad_opcode, 1002)},
      {"unknown control opcode", server_frame(kFin | 0xB, "x"),
       failure(WebsocketError::bad_opcode, 1002)},
      {"fragmented ping", server_frame(0x9, "x"),
       failure(WebsocketError::bad_control_fragment, 1002)},
      {"long ping", server_frame(kFin | 0x9, std::string(126, 'p')),
       failure(WebsocketError::bad_control_size, 1002)},
      {"16-bit length below 126", std::string("\201\176\000\005hello", 9),
       failure(WebsocketError::bad_size, 1002)},
      {"64-bit length below 65536", std::string("\201\177\0\0\0\0\0\0\0\005hello", 15),
       failure(WebsocketError::bad_size, 1002)},
      {"continuation first", server_frame(kFin | 0x0, "x"),
       failure(WebsocketError::bad_continuation, 1002)},
      {"new message mid-message", server_frame(0x1, "a") + server_frame(kFin | 0x1, "b"),
       failure(WebsocketError::bad_data_frame, 1002)},
      {"text not UTF-8", server_frame(kFin | 0x1, "caf\xc3"),
       failure(WebsocketError::bad_frame_payload, 1007)},
      {"surrogate in text", server_frame(kFin | 0x1, "\xed\xa0\x80"),
       failure(WebsocketError::bad_frame_payload, 1007)},
      {"overlong in text", server_frame(kFin | 0x1, "\xc0\xaf"),
       failure(WebsocketError::bad_frame_payload, 1007)},
      // Refused at once, long before the message's last frame.
      {"first fragment no text can start with", server_frame(0x1, "ok\xc0\x80"),
       failure(WebsocketError::bad_frame_payload, 1007)},
      {"one-byte close", server_frame(kFin | 0x8, "\x03"),
       failure(WebsocketError::bad_close_size, 1002)},
      {"reserved close code", server_frame(kFin | 0x8, "\x03\xed"),
       failure(WebsocketError::bad_close_code, 1002)},
      {"close reason not UTF-8", server_frame(kFin | 0x8, "\x03\xe8\xff"),
       failure(WebsocketError::bad_close_payload, 1002)},
      {"message over the limit", server_frame(kFin | 0x1, too_big),
       failure(WebsocketError::message_too_big, 1009)},
      {"fragments over the limit",
       server_frame(0x1, std::string(600, 'a')) + server_frame(kFin, too_big.substr(0, 401)),
       failure(WebsocketError::message_too_big, 1009)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fed in one piece, because the refusal itself is under test here and not the splitting.
    const std::vector<std::string> seen = events(c.bytes, c.bytes.size());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.failure);
  }
}

TEST(FrameReader, RefusesAnOversizedMessageFromItsHeaderAlone) {
  // Only the header of a 2 MB message has arrived: refused without waiting.
  FrameReader reader(32768);
  std::string message;
  // Length byte 0x7f announces a 64-bit length, here 0x200000 = 2097152, against a limit of 32768.
  const std::string header("\x81\x7f\0\0\0\0\0\x20\0\0", 10);
  const Incoming in = reader.next(header, message);
  EXPECT_EQ(in.kind, Incoming::kFailed);
  EXPECT_EQ(in.close_code, kCloseTooBig);
  // The announced size must not lead to a buffer being reserved before the refusal.
  EXPECT_LT(message.capacity(), 32768u);
}

// After our close frame, the tail of a message the server had begun is
// dropped unchecked: only the framing counts until the server's close frame.
TEST(FrameReader, DropsDataUncheckedAfterOurClose) {
  FrameReader reader(8);
  std::string message;
  // Leaves both a text message and a character open, so the reader has something to finish after
  // discard_data().
  const std::string head = server_frame(0x1, "\xc3");  // é cut after its first byte
  EXPECT_EQ(reader.next(head, message).kind, Incoming::kNeedMore);
  reader.discard_data();
  // Its payload would take the message past the limit of 8. The continuation is still valid
  // framing, because the reader remembers the message begun in `head`.
  const std::string rest = server_frame(kFin | 0x0, "\xa9 and far more than eight bytes") +
                           server_frame(kFin | 0x8, "\x03\xe8");
  Incoming in = reader.next(rest, message);
  // The end of the dropped message is still reported, so the caller can step over its bytes to
  // reach the close frame.
  ASSERT_EQ(in.kind, Incoming::kMessage);
  EXPECT_EQ(message, "\xc3");  // nothing added
  in = reader.next(std::string_view(rest).substr(in.used), message);
  ASSERT_EQ(in.kind, Incoming::kControl);
  EXPECT_EQ(in.control, Opcode::kClose);
}

TEST(ClientFrames, AreMaskedAndCarryTheirLength) {
  for (std::size_t size :
       {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    const std::string payload(size, 'q');
    std::string out;
    append_client_frame(out, Opcode::kText, payload, 0x01020304);
    // The payload length fits the second byte up to 125, takes 2 more bytes up to 65535 and 8 more
    // beyond that. With the 4-byte key, 126 bytes make a frame of 4 + 4 + 126 = 134.
    const std::size_t header = size < 126 ? 2 : size <= 0xFFFF ? 4 : 10;
    ASSERT_EQ(out.size(), header + 4 + size);
    EXPECT_EQ(static_cast<uint8_t>(out[0]), 0x81);
    EXPECT_EQ(static_cast<uint8_t>(out[1]) & 0x80, 0x80);  // masked
    // Unmasking gives the payload back.
    for (std::size_t i = 0; i < size; ++i)
      ASSERT_EQ(out[header + 4 + i] ^ out[header + i % 4], 'q') << "byte " << i;
  }
}

TEST(ClientFrames, CloseReasonIsCutAtACharacterBoundary) {
  std::string reason(122, 'r');
  reason += "\xc3\xa9";  // é straddles the 123rd byte
  // A control frame carries at most 125 bytes, and the code takes 2, which leaves 123 for the
  // reason. This one has 124; a cut at 123 would keep half of the é, so the whole character goes
  // and 122 remain.
  const std::string payload = close_payload(1011, reason);
  EXPECT_EQ(payload.size(), 2 + 122u);
  EXPECT_TRUE(is_valid_utf8(payload.substr(2)));
  const CloseReason back = parse_close(payload);
  EXPECT_EQ(back.code, 1011);
  EXPECT_EQ(back.reason, std::string(122, 'r'));
  // A close frame may come without a code; 0 stands for that.
  EXPECT_EQ(parse_close("").code, 0);
}

}  // namespace
}  // namespace trundled::wsio
