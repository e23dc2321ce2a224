#include "rover/trundled/platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "tests/support/support.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

using testing::PtyPair;

std::unique_ptr<SerialPort> open_or_die(const std::string& device, Duration timeout) {
  auto port = open_serial_port(device, 115200, timeout);
  if (!port) {
    ADD_FAILURE() << port.error().message();
    return nullptr;
  }
  return std::move(*port);
}

TEST(SerialPortTest, RoundTripOverPseudoTerminal) {
  PtyPair pty;
  auto port = open_or_die(pty.slave(), 20ms);
  ASSERT_TRUE(port);

  // Raw mode: bytes that a cooked terminal would translate pass unchanged.
  const std::string out("\x80\x0d\x0a\x03\x11\x13\x00\xff", 8);
  auto n = port->write(out);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, out.size());
  EXPECT_EQ(pty.read_master(out.size()), out);

  const std::string in("\x13\x55\x0d\x00\x7f", 5);
  ASSERT_EQ(::write(pty.master(), in.data(), in.size()), static_cast<ssize_t>(in.size()));
  std::string got;
  char buf[64];
  for (int i = 0; i < 20 && got.size() < in.size(); ++i) {
    auto r = port->read(buf, sizeof buf);
    ASSERT_TRUE(r) << r.error().message();
    got.append(buf, *r);
  }
  EXPECT_EQ(got, in);

  // Nothing to read: the time-out passes and the read returns no bytes.
  auto start = Steady::now();
  auto r = port->read(buf, sizeof buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_GE(Steady::now() - start, 15ms);

  // read_ready() takes what has arrived and never waits.
  start = Steady::now();
  auto none = port->read_ready(buf, sizeof buf);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_LT(Steady::now() - start, 15ms);
  ASSERT_EQ(::write(pty.master(), "ab", 2), 2);
  std::this_thread::sleep_for(50ms);
  auto ready = port->read_ready(buf, sizeof buf);
  ASSERT_TRUE(ready);
  EXPECT_EQ(std::string(buf, *ready), "ab");
}

TEST(SerialPortTest, CloseWakesABlockedReadAtOnce) {
  PtyPair pty;
  // A read time-out far longer than the test: only close() can end the read.
  auto port = open_or_die(pty.slave(), 10s);
  ASSERT_TRUE(port);

  Result<std::size_t> result = std::size_t{0};
  Steady::time_point returned;
  std::thread reader([&] {
    char buf[16];
    result = port->read(buf, sizeof buf);
    returned = Steady::now();
  });
  std::this_thread::sleep_for(50ms);  // let the reader block in poll
  auto closing = Steady::now();
  EXPECT_FALSE(port->close());
  reader.join();

  auto wake = std::chrono::duration_cast<std::chrono::microseconds>(returned - closing);
  std::cout << "close woke the blocked read after " << wake.count() << " us\n";
  RecordProperty("wake_us", static_cast<int>(wake.count()));
  EXPECT_LT(wake, 20ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "read " + pty.slave() + ": port closed");

  char buf[4];
  EXPECT_FALSE(port->read(buf, sizeof buf));
  EXPECT_FALSE(port->write("x"));
  EXPECT_FALSE(port->close());  // a second close does nothing
}

TEST(SerialPortTest, VanishedDeviceFailsReads) {
  PtyPair pty;
  auto port = open_or_die(pty.slave(), 1s);
  ASSERT_TRUE(port);
  pty.close_master();
  char buf[4];
  auto start = Steady::now();
  auto r = port->read(buf, sizeof buf);
  EXPECT_FALSE(r);
  EXPECT_LT(Steady::now() - start, 500ms);
}

// The adapter pulled and plugged back: the configured path names a new
// device, which a port opened with `reopen` takes up again.
TEST(SerialPortTest, HungUpPortOpensItsDeviceAgainWhenItReturns) {
  testing::TempDir dir;
  const std::string link = dir.file("robot");
  auto first = std::make_unique<PtyPair>();
  ASSERT_EQ(::symlink(first->slave().c_str(), link.c_str()), 0);
  auto port = open_serial_port(link, 115200, Duration(50ms), /*reopen=*/true);
  ASSERT_TRUE(port) << port.error().message();
  first.reset();
  char buf[8];
  EXPECT_FALSE((*port)->read(buf, sizeof buf));
  EXPECT_FALSE((*port)->write("x"));

  PtyPair second;
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink(second.slave().c_str(), link.c_str()), 0);
  // Held (its descriptor is being watched), the port stays on the old device
  // past the pause between two attempts.
  (*port)->hold_reopening(true);
  const int fd = (*port)->descriptor();
  const auto held_until = Steady::now() + kSerialReopenPause + 200ms;
  while (Steady::now() < held_until) {
    EXPECT_FALSE((*port)->write("x"));
    std::this_thread::sleep_for(50ms);
  }
  (*port)->hold_reopening(false);
  // Within the pause between two attempts to open the device again.
  EXPECT_TRUE(testing::eventually([&] { return static_cast<bool>((*port)->write("hi")); }, 2s));
  EXPECT_EQ(second.read_master(2), "hi");
  EXPECT_EQ((*port)->descriptor(), fd);  // the same number, another file behind it
  ASSERT_EQ(::write(second.master(), "ok", 2), 2);
  std::string got;
  EXPECT_TRUE(testing::eventually([&] {
    auto r = (*port)->read(buf, sizeof buf);
    if (r) got.append(buf, *r);
    return got == "ok";
  }));
  EXPECT_FALSE((*port)->close());
}

TEST(SerialPortTest, WriteToADeviceThatStopsDrainingFailsInItsTimeLimit) {
  PtyPair pty;  // nobody reads the master side
  constexpr int kBaud = 4000000;
  auto port = open_serial_port(pty.slave(), kBaud);
  ASSERT_TRUE(port) << port.error().message();
  // Far more than the pseudo-terminal buffers.
  const std::string big(256 * 1024, 'x');
  const Duration limit = serial_write_limit(big.size(), kBaud);
  auto start = Steady::now();
  auto n = (*port)->write(big);
  auto took = Steady::now() - start;
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message().rfind(
                "write " + pty.slave() + ": timed out after " + format_duration(limit) + " (", 0),
            0u)
      << n.error().message();
  EXPECT_GE(took, limit.chrono() - 10ms);
  EXPECT_LT(took, limit.chrono() + 500ms);
}

TEST(SerialPortTest, WriteLimitFollowsTheLineSpeed) {
  // The bytes of a full driver buffer ahead, then the write's own, 10 bits
  // each, plus the margin.
  struct Case {
    std::size_t bytes;
    int baud;
    std::string limit;
  };
  const Case cases[] = {
      {5, 115200, "855.989583ms"},  // a drive command: 4101 bytes at 115200
      {24576, 19200, "15.433333333s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_duration(serial_write_limit(c.bytes, c.baud)), c.limit) << c.bytes;
}

TEST(SerialPortTest, OpenErrorsNameTheirCause) {
  struct Case {
    const char* name;
    std::string device;
    int baud;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"speed the platform cannot set", "/dev/null", 12345, "unsupported baud rate 12345"},
      {"zero speed", "/dev/null", 0, "unsupported baud rate 0"},
      {"missing device", "/nonexistent/ttyUSB9", 115200,
       "open /nonexistent/ttyUSB9: no such file or directory"},
      {"not a terminal", "/dev/null", 115200,
       "configure /dev/null: inappropriate ioctl for device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = open_serial_port(c.device, c.baud);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().message(), c.error);
  }
}

}  // namespace
}  // namespace trundled
