#pragma once
// Serial ports: a small byte-stream interface (so that readers and writers of
// the robot and of accessory boards can be tested with fakes) and its termios
// implementation for real devices and pseudo-terminals.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"

namespace trundled {

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Reads up to `n` bytes into `buf`, waiting at most the port's read
  // time-out. Returns the count read; 0 means the time-out passed without
  // data. A closed or failed port returns an error.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;

  // Reads up to `n` bytes that have already arrived, without waiting; 0 when
  // none have. Ports that cannot tell always answer 0.
  virtual Result<std::size_t> read_ready(char* buf, std::size_t n) {
    (void)buf;
    (void)n;
    return std::size_t{0};
  }

  // Writes the bytes and returns how many were written (all of them unless
  // the port failed part-way).
  virtual Result<std::size_t> write(std::string_view bytes) = 0;

  // Closes the port. Reads and writes blocked in other threads return at once
  // with an error; later calls fail too. Closing twice does nothing.
  virtual Error close() = 0;
};

inline constexpr std::chrono::milliseconds kSerialReadTimeout{150};

// Opens `device` raw, 8 data bits, no parity, 1 stop bit, at `baud` bits per
// second, with reads that wait at most `read_timeout`. A speed the platform
// cannot set fails with "unsupported baud rate N"; open errors read
// "open <device>: <reason>".
Result<std::unique_ptr<SerialPort>> open_serial_port(const std::string& device, int baud,
                                                     Duration read_timeout = kSerialReadTimeout);

}  // namespace trundled
