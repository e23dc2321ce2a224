/*
 * Runs one reading task that feeds serial bytes through the parser into a bounded queue, while
 * callers write requests and take the answers out of that same queue. A request holds request_mu_
 * from its write to the end of its wait, so two questions cannot swallow each other's answers. The
 * first failure in either direction stays in terminal_err_, and write() refuses from then on. A
 * failed read is also put in errors_ to wake a waiting request. start() has to come before the
 * requests, since the reading task is what fills the queue.
 */
#include "rover/trundled/firmata/client.h"

#include <fmt/format.h>

#include "rover/trundled/base/thread_name.h"

namespace trundled {

namespace {

constexpr uint8_t kReportFirmware = 0x79;
// The capability answer arrives under a command of its own, while firmware and description answers
// reuse the command of their question.
constexpr uint8_t kCapabilityQuery = 0x6B;
constexpr uint8_t kCapabilityResponse = 0x6C;
constexpr uint8_t kExtendedAnalog = 0x6F;
constexpr uint8_t kServoConfig = 0x70;
// The user-defined SysEx command that carries our two extensions.
constexpr uint8_t kRoverExtension = 0x01;
// Sub-commands travel as the first data byte after kRoverExtension, so sharing the value 0x01 with
// it is no clash.
constexpr uint8_t kDescribe = 0x01;
constexpr uint8_t kPeripheralControl = 0x02;

constexpr std::size_t kReadBuffer = 256;

// For a wait that ended without a result. A requested stop wins when the deadline has passed as
// well.
Error wait_error(std::stop_token stop) {
  return stop.stop_requested() ? canceled_error() : deadline_error();
}

bool is_sysex(const FirmataMessage& m, uint8_t command) { return m.sysex && m.command == command; }

}  // namespace

// Example: 00 01 01 01 7F 7F gives pin 0 the pairs (0,1) and (1,1), and pin 1 an empty list. A
// pin's number is its position in the result, so pins without modes must keep their entry. Empty
// data gives no pins.
Result<FirmataCapabilities> parse_firmata_capabilities(std::string_view data) {
  FirmataCapabilities pins;
  std::vector<FirmataPinCapability> current;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto b = static_cast<uint8_t>(data[i]);
    // 0x7F separates pins only where a mode is expected; as the second byte of a pair it is read
    // as a resolution.
    if (b == 0x7F) {
      pins.push_back(std::move(current));
      // A moved-from vector has no guaranteed content, so it is cleared before the next pin uses
      // it.
      current.clear();
      continue;
    }
    if (i + 1 >= data.size()) return Error("Firmata capability response ends inside a mode pair");
    current.push_back(FirmataPinCapability{b, static_cast<uint8_t>(data[++i])});
  }
  if (!current.empty())
    return Error("Firmata capability response is missing its final pin separator");
  return pins;
}

FirmataClient::FirmataClient(std::shared_ptr<SerialPort> connection)
    : connection_(std::move(connection)) {}

// The callback goes first, so that an outside stop can no longer reach own_ while it is being torn
// down. The join then ends the reading task before the queue, parser and locks it uses are
// destroyed. A thread cannot join itself, so the reading task must not be the one that destroys
// the client.
FirmataClient::~FirmataClient() {
  forward_.reset();
  own_.request_stop();
  if (reader_.joinable()) reader_.join();
}

void FirmataClient::start(std::stop_token stop) {
  // If `stop` was already requested, the callback runs right here and the reading task finds its
  // token stopped before its first read.
  forward_.emplace(std::move(stop), [this] { own_.request_stop(); });
  reader_ = std::jthread([this, token = own_.get_token()] {
    name_this_thread("firmata-read");
    read_loop(token);
  });
}

void FirmataClient::set_terminal_error_handler(ErrorHandler handler) {
  Error already;
  {
    // Storing the handler and looking for an earlier failure under one lock leaves no gap: a
    // failure is reported either here or by record_terminal_error(). The call itself happens after
    // the lock is released.
    MutexLock lock(state_mu_);
    terminal_error_handler_ = handler;
    already = terminal_err_;
  }
  if (already && handler) handler(already);
}

Error FirmataClient::terminal_error() const {
  ReaderLock lock(state_mu_);
  return terminal_err_;
}

void FirmataClient::record_terminal_error(const Error& err, bool call_handler) {
  ErrorHandler handler;
  {
    MutexLock lock(state_mu_);
    // Later failures are often just consequences of the first, so they neither replace it nor
    // reach the handler.
    if (terminal_err_) return;
    terminal_err_ = err;
    handler = terminal_error_handler_;
  }
  if (call_handler && handler) handler(err);
}

void FirmataClient::publish_error(const Error& err, std::stop_token stop) {
  // Recorded before the queue is woken, so a request that gets this error already finds write()
  // refusing. Once a stop is requested, a read error is still recorded but not reported to the
  // handler.
  record_terminal_error(err, !stop.stop_requested());
  {
    MutexLock lock(queue_mu_);
    if (errors_ || stop.stop_requested()) return;
    errors_ = err;
  }
  queue_cv_.notify_all();
}

void FirmataClient::read_loop(std::stop_token stop) {
  char buf[kReadBuffer];
  while (!stop.stop_requested()) {
    auto n = connection_->read(buf, sizeof buf);
    if (!n) {
      publish_error(n.error(), stop);
      return;
    }
    // Going round again lets the loop notice a stop on a silent link.
    if (*n == 0) continue;  // nothing within the port's read time-out
    auto fed = parser_.feed(std::string_view(buf, *n));
    if (fed.error) {
      publish_error(fed.error, stop);
      return;
    }
    for (auto& m : fed.messages) {
      {
        MutexLock lock(queue_mu_);
        // A full queue holds the task here, with no further serial reads, until wait_for() takes a
        // message or a stop arrives.
        if (!queue_cv_.wait(queue_mu_, stop, [this]() REQUIRES(queue_mu_) {
              return messages_.size() < kFirmataMessageQueueCapacity;
            }))
          return;
        messages_.push_back(std::move(m));
      }
      // Requests and the reading task wait on the same condition variable for different things, so
      // all waiters are woken.
      queue_cv_.notify_all();
    }
  }
}

Error FirmataClient::write(std::string_view bytes) {
  MutexLock lock(write_mu_);
  // Checked with write_mu_ held, so a write that queued behind a failing one sees that failure and
  // sends nothing.
  if (Error failed = terminal_error()) return Error::wrap("Firmata connection unavailable", failed);
  auto n = connection_->write(bytes);
  if (!n) {
    // The handler runs here with write_mu_ still held; a write from inside it would deadlock.
    record_terminal_error(n.error(), true);
    return n.error();
  }
  // The board has now received part of a message and what follows would be misread, so a short
  // write ends the link like a failed one.
  if (*n < bytes.size()) {
    Error err(fmt::format("short Firmata write {}/{}", *n, bytes.size()));
    record_terminal_error(err, true);
    return err;
  }
  return {};
}

Error FirmataClient::write_sysex(uint8_t command, std::string_view data) {
  return write(firmata_sysex(command, data));
}

Result<FirmataMessage> FirmataClient::wait_for(
    std::stop_token stop, Deadline deadline,
    const std::function<bool(const FirmataMessage&)>& test) {
  MutexLock lock(queue_mu_);
  const auto ready = [this]()
                         REQUIRES(queue_mu_) { return !messages_.empty() || errors_.has_value(); };
  for (;;) {
    // The deadline is a fixed point in time, so unrelated messages that wake the loop do not
    // extend it.
    const bool got = deadline ? queue_cv_.wait_until(queue_mu_, stop, *deadline, ready)
                              : queue_cv_.wait(queue_mu_, stop, ready);
    if (!got) return wait_error(stop);
    // Messages are looked at before the error, so an answer that arrived ahead of a link failure
    // is still delivered.
    if (!messages_.empty()) {
      FirmataMessage m = std::move(messages_.front());
      messages_.pop_front();
      queue_cv_.notify_all();  // room for the reading task
      // `test` runs with queue_mu_ held and must not call back into wait_for().
      if (test(m)) return m;
      continue;
    }
    // The error is handed to one waiter and the slot emptied; later requests are turned away by
    // write() through terminal_err_.
    Error err = std::move(*errors_);
    errors_.reset();
    return err;
  }
}

Result<FirmataFirmware> FirmataClient::query_firmware(std::stop_token stop, Deadline deadline) {
  MutexLock request(request_mu_);
  if (Error err = write_sysex(kReportFirmware, {})) return err;
  auto m = wait_for(stop, deadline,
                    [](const FirmataMessage& m) { return is_sysex(m, kReportFirmware); });
  if (!m) return m.error();
  // Two version bytes come first, then the name in 7-bit pairs: 02 05 41 00 is version 2.5, name
  // "A". Exactly two bytes mean an empty name.
  if (m->data.size() < 2) return Error("Firmata firmware response is missing version bytes");
  auto name = decode_firmata7_bit(std::string_view(m->data).substr(2));
  if (!name) return Error::wrap("decode Firmata firmware name", name.error());
  return FirmataFirmware{static_cast<uint8_t>(m->data[0]), static_cast<uint8_t>(m->data[1]),
                         std::move(*name)};
}

Result<FirmataCapabilities> FirmataClient::query_capabilities(std::stop_token stop,
                                                              Deadline deadline) {
  MutexLock request(request_mu_);
  if (Error err = write_sysex(kCapabilityQuery, {})) return err;
  auto m = wait_for(stop, deadline,
                    [](const FirmataMessage& m) { return is_sysex(m, kCapabilityResponse); });
  if (!m) return m.error();
  return parse_firmata_capabilities(m->data);
}

Result<PeripheralDescription> FirmataClient::describe(std::stop_token stop, Deadline deadline) {
  MutexLock request(request_mu_);
  if (Error err = write_sysex(kRoverExtension, std::string(1, static_cast<char>(kDescribe))))
    return err;
  // The sub-command is tested too, because other extension messages share the command byte. The
  // empty check guards data[0].
  auto m = wait_for(stop, deadline, [](const FirmataMessage& m) {
    return is_sysex(m, kRoverExtension) && !m.data.empty() &&
           static_cast<uint8_t>(m.data[0]) == kDescribe;
  });
  if (!m) return m.error();
  auto text = decode_firmata7_bit(std::string_view(m->data).substr(1));
  if (!text) return Error::wrap("decode peripheral description", text.error());
  auto desc = parse_peripheral_description(*text);
  if (!desc) return Error::wrap("parse peripheral description", desc.error());
  // Callers get a description only after its pins, ranges and ids have passed validate().
  if (Error err = desc->validate()) return Error::wrap("validate peripheral description", err);
  return desc;
}

// Sends the value in 7-bit groups, lowest first, with as many as it needs: 300 is 2 * 128 + 44 and
// goes out as 2C 02, while 127 takes one byte. A negative value would skip the loop and lose its
// upper bits, hence the refusal.
Error FirmataClient::extended_analog(uint8_t pin, int64_t value) {
  if (value < 0) return Error(fmt::format("Firmata analog value cannot be negative: {}", value));
  std::string data;
  // The mask merely keeps the byte legal inside SysEx; the pin has to be 0 to 127 already.
  data.push_back(static_cast<char>(pin & 0x7F));
  data.push_back(static_cast<char>(value & 0x7F));
  while (value >= 128) {
    value >>= 7;
    data.push_back(static_cast<char>(value & 0x7F));
  }
  return write_sysex(kExtendedAnalog, data);
}

Error FirmataClient::configure_servo(uint8_t pin, int minimum_us, int maximum_us) {
  if (!(0 < minimum_us && minimum_us < maximum_us))
    return Error("servo pulse range must be positive and increasing");
  std::string data;
  data.push_back(static_cast<char>(pin & 0x7F));
  // Each pulse length takes two 7-bit bytes, low part first: 1500 is 11 * 128 + 92, sent as 5C 0B.
  // Two such bytes hold values up to 16383.
  for (int v : {minimum_us, maximum_us}) {
    data.push_back(static_cast<char>(v & 0x7F));
    data.push_back(static_cast<char>((v >> 7) & 0x7F));
  }
  return write_sysex(kServoConfig, data);
}

Error FirmataClient::send_peripheral_control(std::string_view control, const Json& value) {
  std::string text;
  try {
    Json msg = Json::object();
    msg["control"] = std::string(control);
    msg["value"] = value;
    text = msg.dump();
  } catch (const std::exception& e) {
    return Error::wrap("encode peripheral control", Error(e.what()));
  }
  // Outside strings these characters never occur in JSON text, so every one
  // found belongs to a string and becomes an escape there.
  std::string json;
  // A lower bound: each escaped character grows from one byte to six.
  json.reserve(text.size());
  for (char c : text) {
    if (c == '<')
      json += "\\u003c";
    else if (c == '>')
      json += "\\u003e";
    else if (c == '&')
      json += "\\u0026";
    else
      json.push_back(c);
  }
  // Two bytes for command and sub-command, then two per JSON byte. With a limit of 252, at most
  // 125 bytes of JSON fit, counted after escaping.
  const std::size_t count = 2 + 2 * json.size();
  if (count > kFirmataMaxSysexData)
    return Error(
        fmt::format("peripheral control needs {} SysEx data bytes; Firmata accepts at most {}",
                    count, kFirmataMaxSysexData));
  std::string data(1, static_cast<char>(kPeripheralControl));
  data += encode_firmata7_bit(json);
  return write_sysex(kRoverExtension, data);
}

}  // namespace trundled
