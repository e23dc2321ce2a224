// Arbitrary bytes as control-server messages: lenient decoding, then the
// command dispatch against a robot port that accepts everything. Whatever the
// quick reader of plain drive commands accepts must decode the same in full. Inputs longer
// than the connection's read limit are skipped: the connection fails such a
// read, so the client never sees them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "rover/trundled/control/inbound_message.h"
#include "rover/trundled/control/ws_client.h"

namespace {

using namespace trundled;

class AcceptingPort : public SerialPort {
 public:
  Result<std::size_t> read(char*, std::size_t) override { return Error("not readable"); }
  Result<std::size_t> write(std::string_view bytes) override { return bytes.size(); }
  Error close() override { return {}; }
};

WSClient& client() {
  static std::shared_ptr<WSClient> instance = [] {
    // Mixer commands fail to start instead of running a real amixer.
    setenv("PATH", "/nonexistent", 1);
    auto logger = std::make_shared<Logger>("", [](std::string_view) {});
    Config config = DefaultConfig();
    WSClientDeps deps;
    deps.adapter = std::make_shared<SerialAdapter>(std::make_shared<AcceptingPort>(), logger);
    deps.sensorFrames = std::make_shared<RawFrameQueue>(kRawFrameQueueCapacity);
    deps.events = std::make_shared<EventQueue>(kEventQueueCapacity);
    deps.peripherals = std::make_shared<PeripheralManager>(logger);
    deps.logger = logger;
    return NewWSClient({}, config, std::move(deps));
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > WSClientOptions{}.readLimit) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto plain = decode_plain_drive_command(text)) {
    auto full = decode_inbound_message_in_full(text);
    const auto wheels = [](const std::optional<driveDirectPayload>& d) {
      return d ? std::optional(std::pair(d->left, d->right)) : std::nullopt;
    };
    if (!full || full->type != plain->type || full->id != plain->id ||
        wheels(full->driveDirect) != wheels(plain->driveDirect) || full->motorPwm || full->servo ||
        full->song || full->peripheral || full->tts || full->horn || full->audioLevels ||
        full->headlight || full->laser || full->sensorStream || !full->raw.empty())
      __builtin_trap();
  }
  client().handleInbound({}, text);
  return 0;
}
