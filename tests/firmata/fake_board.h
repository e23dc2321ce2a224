#pragma once
// An accessory board in memory: what the test pushes is read by the client
// (reads wait briefly and answer 0 when nothing came), writes are recorded and
// may be answered, cut short or failed; close fails blocked and later reads.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rover/trundled/firmata/codec.h"
#include "rover/trundled/platform/serial_port.h"

namespace trundled::testing {

class FakeBoardPort : public SerialPort {
 public:
  // Called with each write; what it returns is sent back to the client.
  std::function<std::string(const std::string&)> answer;
  std::optional<std::size_t> accept;  // bytes taken per write (all when unset)
  Error write_error;  // set before writes begin, or with fail_writes while they go on
  Error read_error;   // served by the next read

  void push(const std::string& bytes) {
    {
      std::lock_guard lock(mu_);
      incoming_ += bytes;
    }
    cv_.notify_all();
  }

  // Makes every later write fail, safely while another thread writes.
  void fail_writes(Error err) {
    std::lock_guard lock(mu_);
    write_error = std::move(err);
  }

  void fail_reads(Error err) {
    {
      std::lock_guard lock(mu_);
      read_error = std::move(err);
    }
    cv_.notify_all();
  }

  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(10),
                 [this] { return closed_ || read_error || !incoming_.empty(); });
    if (closed_) return Error("read /dev/fake: file already closed");
    if (read_error) return read_error;
    const std::size_t take = std::min(n, incoming_.size());
    incoming_.copy(buf, take);
    incoming_.erase(0, take);
    return take;
  }

  Result<std::size_t> write(std::string_view b) override {
    std::string reply;
    std::size_t taken = 0;
    {
      std::lock_guard lock(mu_);
      if (write_error) return write_error;
      taken = accept ? std::min(*accept, b.size()) : b.size();
      writes_.emplace_back(b.substr(0, taken));
      if (answer) reply = answer(std::string(b));
    }
    if (!reply.empty()) push(reply);
    return taken;
  }

  Error close() override {
    {
      std::lock_guard lock(mu_);
      ++closes_;
      closed_ = true;
    }
    cv_.notify_all();
    return {};
  }

  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void clear_writes() {
    std::lock_guard lock(mu_);
    writes_.clear();
  }
  int closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string incoming_;
  std::vector<std::string> writes_;
  bool closed_ = false;
  int closes_ = 0;
};

// F0, command, data, F7.
// A board that answers the three queries: firmware `name`, the capability
// answer `caps` (raw data bytes) and the description `json`.
inline std::function<std::string(const std::string&)> answering_board(std::string name,
                                                                      std::string caps,
                                                                      std::string json) {
  return [=](const std::string& w) -> std::string {
    if (w == "\xF0\x79\xF7")
      return firmata_sysex(0x79, std::string("\x02\x05", 2) + encode_firmata7_bit(name));
    if (w == "\xF0\x6B\xF7") return firmata_sysex(0x6C, caps);
    if (w == std::string("\xF0\x01\x01\xF7", 4))
      return firmata_sysex(0x01, std::string(1, '\x01') + encode_firmata7_bit(json));
    return {};
  };
}

}  // namespace trundled::testing
