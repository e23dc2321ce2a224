#pragma once
// Test doubles for the control client: a serial port that records what the
// adapter writes, controllers with visible state, and stand-in amixer and
// systemctl programs first on PATH that record their arguments.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rover/trundled/actuators/controllers.h"
#include "rover/trundled/config/config.h"
#include "rover/trundled/control/command_dispatch.h"
#include "rover/trundled/control/ws_client.h"
#include "rover/trundled/platform/serial_port.h"
#include "rover/trundled/robot/serial_adapter.h"
#include "tests/support/support.h"

namespace trundled::testing {

class FakePort : public SerialPort {
 public:
  Result<std::size_t> read(char*, std::size_t) override { return Error("not readable"); }
  Result<std::size_t> write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (fail_) return Error(*fail_);
    const bool cut = short_writes_ || writes_.size() >= short_from_;
    writes_.emplace_back(data);
    cv_.notify_all();
    return cut && !data.empty() ? data.size() - 1 : data.size();
  }
  Error close() override { return {}; }

  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    writes_.clear();
  }
  void fail_with(std::optional<std::string> message) {
    std::lock_guard lock(mu_);
    fail_ = std::move(message);
  }
  void short_writes(bool on) {
    std::lock_guard lock(mu_);
    short_writes_ = on;
  }
  // Every write from the index-th recorded one on is cut short by one byte.
  void short_write_from(std::size_t index) {
    std::lock_guard lock(mu_);
    short_from_ = index;
  }
  // Waits until `pred` holds for the writes so far.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(writes_); });
  }
  std::size_t count(const std::string& write) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& w : writes_) n += w == write;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;
  std::optional<std::string> fail_;
  bool short_writes_ = false;
  std::size_t short_from_ = static_cast<std::size_t>(-1);
};

class FakeToggle : public ToggleController {
 public:
  std::string backend_description() const override { return "fake"; }
  void close() override {}
  GPIOToggleConfig configuration() const override { return {true, 17, "gpiochip0", false, false}; }
  Error handle_action(std::string_view action) override {
    std::lock_guard lock(mu_);
    if (action == "on")
      on_ = true;
    else if (action == "off")
      on_ = false;
    else if (action == "toggle")
      on_ = !on_;
    else
      return Error("unsupported action " + std::string(action));
    return {};
  }
  bool on() const override {
    std::lock_guard lock(mu_);
    return on_;
  }

 private:
  mutable std::mutex mu_;
  bool on_ = false;
};

class FakeServo : public CameraServoController {
 public:
  std::string backend_description() const override { return "fake"; }
  void close() override {}
  CameraServoConfig configuration() const override {
    CameraServoConfig c;
    c.enabled = true;
    c.pin = 12;
    return c;
  }
  double current_angle() const override { return 0; }
  Error nudge(double d) override { return record("nudge " + std::to_string(d)); }
  Error set_angle(double a) override { return record("angle " + std::to_string(a)); }
  Error set_pulse_width(int us) override { return record("pulse " + std::to_string(us)); }
  std::vector<std::string> calls;

 private:
  Error record(std::string call) {
    calls.push_back(std::move(call));
    return {};
  }
};

// Stand-in programs first on PATH for the whole test program (amixer,
// systemctl, aplay, flite). Each appends "<name> <arguments>" as one line to
// a shared log; amixer fails with output "boom" while the file "amixer-fails"
// exists in their directory.
class StandIns {
 public:
  static StandIns& get() {
    static StandIns instance;
    return instance;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clear() {
    std::lock_guard lock(mu_);
    std::ofstream(log_, std::ios::trunc);
  }
  void amixer_fails(bool fails) { flag("amixer-fails", fails); }
  // flite keeps speaking until released.
  void flite_holds(bool holds) { flag("flite-holds", holds); }
  // A wedged sound card: amixer waits for ever (in a child of its own).
  void amixer_hangs(bool hangs) { flag("amixer-hangs", hangs); }
  bool wait_call(const std::string& line, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      for (const auto& c : calls())
        if (c == line) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

 private:
  StandIns() : log_(dir_.file("calls.log")) {
    dir_.script("amixer", "echo \"amixer $*\" >> '" + log_ + "'\nif [ -e '" +
                              dir_.file("amixer-fails") + "' ]; then echo boom; exit 1; fi\n" +
                              "if [ -e '" + dir_.file("amixer-hangs") + "' ]; then sleep 60; fi\n");
    dir_.script("systemctl", "echo \"systemctl $*\" >> '" + log_ + "'\n");
    // The horn's player reads nothing, like one playing in real time (its pipe
    // fills); flite speaks until "flite-holds" is gone.
    dir_.script("aplay", "echo \"aplay $*\" >> '" + log_ + "'\nexec sleep 30\n");
    dir_.script("flite", "echo \"flite $*\" >> '" + log_ + "'\nwhile [ -e '" +
                             dir_.file("flite-holds") + "' ]; do sleep 0.01; done\n");
    const char* path = std::getenv("PATH");
    setenv("PATH", (dir_.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  void flag(const std::string& name, bool on) {
    if (on)
      dir_.write(name, "");
    else
      std::remove(dir_.file(name).c_str());
  }
  TempDir dir_;
  std::string log_;
  mutable std::mutex mu_;
};

// Points the configuration at a server as validation does: the URL and the
// endpoints derived from it.
inline void set_server_url(Config& c, const std::string& url) {
  c.server_url = url;
  c.server = derive_server_endpoints(url).value();
}

// The configuration the tests start from: the defaults with a server URL.
inline Config test_config() {
  Config c = default_config();
  c.name = "rover-1";
  set_server_url(c, "ws://127.0.0.1:1/rover");
  return c;
}

// Short delays so that timelines run in milliseconds.
inline WSClientOptions fast_options() {
  WSClientOptions o;
  o.dial_timeout = std::chrono::seconds(2);
  o.ping_every = std::chrono::milliseconds(100);
  o.ping_timeout = std::chrono::milliseconds(100);
  o.close_timeout = std::chrono::milliseconds(200);
  o.dock_seek_delay = std::chrono::milliseconds(150);
  o.reboot_delay = std::chrono::milliseconds(300);
  o.sensor_idle = std::chrono::milliseconds(60);
  o.recovery_spacing = std::chrono::milliseconds(0);
  o.recovery_pause = std::chrono::milliseconds(5);
  return o;
}

// A client on a fake port with captured log, events and console.
struct Rig {
  // `console_device`: the console the alerts go to; a file of the rig's own when empty.
  // `wire` changes the client's parts before the client is made (a sensor
  // reader and its frame queue, for one).
  explicit Rig(Config cfg = test_config(), WSClientOptions options = fast_options(),
               std::shared_ptr<ToggleController> headlight = nullptr,
               std::shared_ptr<CameraServoController> servo = nullptr,
               const std::string& console_device = {},
               const std::function<void(WSClientDeps&)>& wire = {})
      : config(std::move(cfg)),
        port(std::make_shared<FakePort>()),
        adapter(std::make_shared<SerialAdapter>(port, log.logger())),
        frames(std::make_shared<RawFrameQueue>(kRawFrameQueueCapacity)),
        events(std::make_shared<EventQueue>(kEventQueueCapacity)),
        console_path(console_device.empty() ? dir.write("tty1", "") : console_device),
        console(console_path, log.logger()) {
    StandIns::get();
    console.set_events(events.get());
    WSClientDeps deps;
    deps.adapter = adapter;
    deps.sensor_frames = frames;
    deps.events = events;
    deps.servo = std::move(servo);
    deps.headlight = std::move(headlight);
    deps.peripherals = std::make_shared<PeripheralManager>(log.logger());
    deps.logger = log.logger();
    deps.console = &console;
    if (wire) wire(deps);
    frames = deps.sensor_frames;
    client = new_ws_client({}, config, std::move(deps), options);
  }

  std::string console_text() const {
    std::ifstream in(console_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t console_count(const std::string& needle) const {
    const std::string text = console_text();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // Names of the events queued so far (taken off the queue).
  std::vector<RoverEvent> take_events() {
    std::vector<RoverEvent> list;
    while (auto e = events->try_pop()) list.push_back(std::move(*e));
    return list;
  }

  const Config config;  // the client's, which it keeps by reference
  TempDir dir;
  CapturedLog log;
  std::shared_ptr<FakePort> port;
  std::shared_ptr<SerialAdapter> adapter;
  std::shared_ptr<RawFrameQueue> frames;
  std::shared_ptr<EventQueue> events;
  std::string console_path;
  ConsoleNotifier console;
  std::shared_ptr<WSClient> client;
};

// A command dispatcher as the client builds it, on a fake port: the horn and
// speech as the configuration says, the mixer levels, and a peripheral
// manager unless `peripherals` is false.
struct Commands {
  explicit Commands(Config cfg = test_config(),
                    std::shared_ptr<CameraServoController> servo = nullptr, bool peripherals = true)
      : config(std::move(cfg)),
        port(std::make_shared<FakePort>()),
        adapter(std::make_shared<SerialAdapter>(port, log.logger())),
        mixer(config.audio.mixer_card, fast_options().mixer_timeout, log.logger()),
        horn(config.horn.enabled ? std::make_unique<HornSynth>(config.horn, log.logger())
                                 : nullptr),
        speech(config.audio.tts_enabled
                   ? std::make_unique<SpeechQueue>(config.audio, fast_options().tts_limit,
                                                   VoxhelmOptions{}, log.logger(),
                                                   [](std::string, Json) {})
                   : nullptr),
        dispatcher(config,
                   CommandDispatchDeps{
                       adapter,
                       std::move(servo),
                       nullptr,
                       nullptr,
                       peripherals ? std::make_shared<PeripheralManager>(log.logger()) : nullptr,
                       horn.get(),
                       speech.get(),
                       &mixer,
                       {}},
                   log.logger()) {
    StandIns::get();
  }

  // The ack of one message as the client sends it, or "(none)".
  std::string send(const std::string& text) {
    std::optional<InboundMessage> command = decode_command(text, *log.logger());
    return command ? ack_text(command->id, dispatcher.dispatch({}, *command)) : "(none)";
  }

  const Config config;
  CapturedLog log;
  std::shared_ptr<FakePort> port;
  std::shared_ptr<SerialAdapter> adapter;
  MixerLevels mixer;
  std::unique_ptr<HornSynth> horn;
  std::unique_ptr<SpeechQueue> speech;
  CommandDispatcher dispatcher;
};

}  // namespace trundled::testing
