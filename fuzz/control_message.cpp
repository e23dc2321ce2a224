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

#include "rover/trundled/control/command_dispatch.h"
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

// The dispatcher as the control client builds it, without a horn or speech.
struct Commands {
  Commands()
      : logger(std::make_shared<Logger>("", [](std::string_view) {})),
        config(default_config()),
        mixer(config.audio.mixer_card, WSClientOptions{}.mixer_timeout, logger),
        dispatcher(config,
                   CommandDispatchDeps{
                       std::make_shared<SerialAdapter>(std::make_shared<AcceptingPort>(), logger),
                       nullptr,
                       nullptr,
                       nullptr,
                       std::make_shared<PeripheralManager>(logger),
                       nullptr,
                       nullptr,
                       &mixer,
                       {}},
                   logger) {}
  std::shared_ptr<Logger> logger;
  Config config;
  MixerLevels mixer;
  CommandDispatcher dispatcher;
};

Commands& commands() {
  static Commands* instance = [] {
    // Mixer commands fail to start instead of running a real amixer.
    setenv("PATH", "/nonexistent", 1);
    return new Commands();
  }();
  return *instance;
}

}  // namespace

extern "C" int llvm_fuzzer_test_one_input(const uint8_t* data, size_t size) {
  if (size > WSClientOptions{}.read_limit) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto plain = decode_plain_drive_command(text)) {
    auto full = decode_inbound_message_in_full(text);
    const auto wheels = [](const std::optional<DriveDirectPayload>& d) {
      return d ? std::optional(std::pair(d->left, d->right)) : std::nullopt;
    };
    if (!full || full->type != plain->type || full->id != plain->id ||
        wheels(full->drive_direct) != wheels(plain->drive_direct) || full->motor_pwm ||
        full->servo || full->song || full->peripheral || full->tts || full->horn ||
        full->audio_levels || full->headlight || full->laser || full->sensor_stream ||
        !full->raw.empty())
      __builtin_trap();
  }
  Commands& c = commands();
  if (std::optional<InboundMessage> command = decode_command(text, *c.logger))
    ack_text(command->id, c.dispatcher.dispatch({}, *command));
  return 0;
}
