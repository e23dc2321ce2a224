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
  // the port failed part-way). A write that cannot finish in its time limit
  // (see open_serial_port) fails.
  virtual Result<std::size_t> write(std::string_view bytes) = 0;

  // Closes the port. Reads and writes blocked in other threads return at once
  // with an error; later calls fail too. Closing twice does nothing.
  virtual Error close() = 0;

  // The descriptor an event loop may watch for bytes to read (never to close
  // or to read from directly), or -1 for a port that has none.
  virtual int descriptor() const { return -1; }

  // While held, a port that hung up is not opened again: that would put
  // another file behind the watched descriptor's number, unseen by the
  // watcher. Reads and writes fail meanwhile, as on a port without reopening;
  // the first after the release looks for the device again.
  virtual void hold_reopening(bool held) { (void)held; }
};

inline constexpr std::chrono::milliseconds kSerialReadTimeout{150};

// A write waits at most for the bytes ahead of it in the driver's buffer and
// its own to leave at the line's speed (10 bits a byte), plus this margin.
inline constexpr std::chrono::milliseconds kSerialWriteMargin{500};
inline constexpr std::size_t kSerialDriverBuffer = 4096;

// How long a write of `bytes` may take at `baud` bits per second.
Duration serial_write_limit(std::size_t bytes, int baud);

// Opens `device` raw, 8 data bits, no parity, 1 stop bit, at `baud` bits per
// second, with reads that wait at most `read_timeout`. Writes fail when the
// device stops draining: "write <device>: timed out after 560ms (3 of 5 bytes
// written)". A speed the platform cannot set fails with "unsupported baud
// rate N"; open errors read "open <device>: <reason>".
//
// With `reopen`, a port that hung up (its adapter was pulled: reads and
// writes fail with EIO or a hang-up) opens `device` again, at most every
// kSerialReopenPause, from the next read or write on; until the device is
// back those fail as before. The descriptor's number stays the same.
Result<std::unique_ptr<SerialPort>> open_serial_port(const std::string& device, int baud,
                                                     Duration read_timeout = kSerialReadTimeout,
                                                     bool reopen = false);
inline constexpr std::chrono::milliseconds kSerialReopenPause{500};

}  // namespace trundled
