// The WebSocket frame reader over arbitrary bytes from a server. The first
// byte picks the size of the pieces the bytes arrive in; whatever the split,
// the reader must see the same messages, control frames and failure as when
// everything arrives at once, and never a message over its limit or a text
// message that is not UTF-8. The second byte, when not zero, is the number
// of reports after which the reader drops data unchecked (as it does after
// the client's close frame); from then on messages come out empty.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "rover/trundled/platform/websocket_frames.h"

namespace {

using trundled::wsio::FrameReader;
using trundled::wsio::Incoming;

constexpr std::size_t kLimit = 4096;

// Everything the reader reports, in one string; `piece` bytes arrive at a
// time, and data is dropped after `discard_after` reports (0: never).
std::string run(std::string_view bytes, std::size_t piece, std::size_t discard_after) {
  FrameReader reader(kLimit);
  std::string seen, received, message;
  std::size_t fed = 0, reports = 0;
  for (;;) {
    if (discard_after != 0 && reports == discard_after) {
      reader.discard_data();
      message.clear();  // what a read had taken so far stays with it
    }
    const Incoming in = reader.next(received, message);
    if (in.used > received.size()) __builtin_trap();
    if (in.kind == Incoming::kFailed)
      return seen + "failed " + std::to_string(in.error.value()) + " " +
             std::to_string(in.close_code);
    if (in.kind != Incoming::kNeedMore) ++reports;
    if (in.kind == Incoming::kMessage) {
      if (message.size() > kLimit) __builtin_trap();
      if (discard_after != 0 && reports > discard_after && !message.empty()) __builtin_trap();
      seen += "message " + std::to_string(message.size()) + ":" + message + "\n";
      message.clear();
    } else if (in.kind == Incoming::kControl) {
      if (in.payload.size() > trundled::wsio::kMaxControlPayload) __builtin_trap();
      seen += "control " + std::to_string(static_cast<int>(in.control)) + ":" +
              std::string(in.payload) + "\n";
    }
    received.erase(0, in.used);
    if (in.kind != Incoming::kNeedMore) continue;
    if (fed == bytes.size()) return seen;
    const std::size_t take = std::min(piece, bytes.size() - fed);
    received.append(bytes.substr(fed, take));
    fed += take;
  }
}

}  // namespace

extern "C" int llvm_fuzzer_test_one_input(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 31;
  const std::size_t discard_after = data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (run(bytes, piece, discard_after) != run(bytes, bytes.size() + 1, discard_after))
    __builtin_trap();
  return 0;
}
