// Arbitrary bytes as a board's answer to one of the client's three questions
// (the first byte picks firmware, pin capabilities or self-description): the
// reading task parses them, and the answer's payload goes through the 7-bit
// string decoding, the capability pairs or the description parser. Once the
// question is written, the port serves the rest of the input, then fails,
// which ends the wait when no answer came.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "rover/trundled/firmata/client.h"

namespace {

class AnswerPort : public trundled::SerialPort {
 public:
  explicit AnswerPort(std::string_view input) : input_(input) {}
  trundled::Result<std::size_t> read(char* buf, std::size_t n) override {
    if (!asked_) {
      std::this_thread::yield();
      return std::size_t{0};  // nothing within the read time-out
    }
    if (input_.empty()) return trundled::Error("read /dev/fuzz: input/output error");
    const std::size_t take = input_.copy(buf, n);
    input_.remove_prefix(take);
    return take;
  }
  trundled::Result<std::size_t> write(std::string_view bytes) override {
    asked_ = true;
    return bytes.size();
  }
  trundled::Error close() override { return {}; }

 private:
  std::string_view input_;
  std::atomic<bool> asked_ = false;
};

}  // namespace

extern "C" int llvm_fuzzer_test_one_input(const uint8_t* data, std::size_t size) {
  using namespace trundled;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto decoded = decode_firmata7_bit(input); decoded && encode_firmata7_bit(*decoded) != input)
    __builtin_trap();
  if (size == 0) return 0;
  FirmataClient client(std::make_shared<AnswerPort>(input.substr(1)));
  std::stop_source stop;
  client.start(stop.get_token());
  // Only a safety net: the port's failure ends the wait long before.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  switch (data[0] % 3) {
    case 0:
      (void)client.query_firmware(stop.get_token(), deadline);
      break;
    case 1:
      (void)client.query_capabilities(stop.get_token(), deadline);
      break;
    default:
      (void)client.describe(stop.get_token(), deadline);
  }
  return 0;
}
