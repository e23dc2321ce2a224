/*
 * Checks the exact bytes that each adapter command writes, and what the caller gets when an
 * argument is refused or the port fails. Both tests are tables: each case runs one command on a
 * new adapter over a recording fake port, then compares the error text and the recorded writes.
 * Each recorded entry is one write call, so the tables also fix how a command is divided into
 * writes.
 */
#include "rover/trundled/robot/serial_adapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/robot/fake_serial_port.h"
#include "tests/support/support.h"

namespace trundled {
namespace {

using testing::bytes;
using testing::FakeSerialPort;

std::vector<SongNote> notes(int count) { return std::vector<SongNote>(count, SongNote{60, 32}); }

// An empty `error` stands for success, since the message of an unset Error is compared with it. An
// empty `writes` means that the command was refused before it reached the port.
struct CommandCase {
  const char* name;
  std::function<Error(SerialAdapter&)> command;
  std::vector<std::string> writes;
  std::string error;
};

TEST(SerialAdapterTest, CommandsWriteTheirBytes) {
  const std::vector<SongNote> clamped = {{10, 0}, {200, 1000}};
  // Speeds go out as 16-bit two's complement, high byte first: 500 is 0x01F4, giving 1, 244, and
  // -200 is 0xFF38, giving 255, 56. The arguments are left then right, but the right wheel is sent
  // first. A song is 140, slot, note count and a pair per note, followed by a separate write to
  // play it. Clamping turns note 10 into 31 and 200 into 127, and durations 0 and 1000 into 1 and
  // 255.
  const std::vector<CommandCase> cases = {
      {"drive direct, right first",
       [](SerialAdapter& a) { return a.drive_direct(-200, 500); },
       {bytes({145, 1, 244, 255, 56})}},
      {"drive direct extremes",
       [](SerialAdapter& a) { return a.drive_direct(-32768, 32767); },
       {bytes({145, 0x7f, 0xff, 0x80, 0x00})}},
      {"start", [](SerialAdapter& a) { return a.start_oi(); }, {bytes({128})}},
      {"seek dock", [](SerialAdapter& a) { return a.seek_dock(); }, {bytes({143})}},
      {"raw bytes unchanged",
       [](SerialAdapter& a) {
         return a.send_raw(bytes({0, 19, 255}));
       },
       {bytes({0, 19, 255})}},
      {"stream request in one write",
       [](SerialAdapter& a) { return a.start_sensor_stream(kSensorPackets); },
       {bytes({148, 3, 100, 21, 34})}},
      {"stream without packets",
       [](SerialAdapter& a) { return a.start_sensor_stream({}); },
       {},
       "sensor stream requires packets"},
      {"song of one note, then play",
       [](SerialAdapter& a) {
         const SongNote n[] = {{60, 32}};
         return a.play_song(2, n);
       },
       {bytes({140, 2, 1, 60, 32}), bytes({141, 2})}},
      {"notes and durations clamped",
       [&](SerialAdapter& a) { return a.play_song(0, clamped); },
       {bytes({140, 0, 2, 31, 1, 127, 255}), bytes({141, 0})}},
      {"sixteen notes",
       [](SerialAdapter& a) { return a.play_song(4, notes(16)); },
       {[] {
          // Three leading bytes and sixteen pairs make 35 bytes, the longest song the adapter
          // accepts.
          std::string s = bytes({140, 4, 16});
          for (int i = 0; i < 16; ++i) s += bytes({60, 32});
          return s;
        }(),
        bytes({141, 4})}},
      {"seventeen notes",
       [](SerialAdapter& a) { return a.play_song(0, notes(17)); },
       {},
       "song supports up to 16 notes, got 17"},
      {"no notes",
       [](SerialAdapter& a) { return a.play_song(0, {}); },
       {},
       "song requires at least one note"},
      {"slot 5",
       [](SerialAdapter& a) { return a.play_song(5, notes(1)); },
       {},
       "song slot must be 0-4"},
      {"slot -1",
       [](SerialAdapter& a) { return a.play_song(-1, notes(1)); },
       {},
       "song slot must be 0-4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new port for each case keeps the writes of one command out of the next comparison.
    auto port = std::make_shared<FakeSerialPort>();
    testing::CapturedLog log;
    SerialAdapter adapter(port, log.logger());
    Error err = c.command(adapter);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(port->writes(), c.writes);
  }
}

TEST(SerialAdapterTest, PortFailuresAreReportedAndNotRetried) {
  const Error port_error("write /dev/ttyUSB0: input/output error");
  struct Case {
    const char* name;
    std::optional<std::size_t> accept;
    Error write_error;
    std::function<Error(SerialAdapter&)> command;
    std::string error;
    // Counts write calls, not bytes. A write cut to 0 bytes is still recorded, as an empty string,
    // whereas one that fails with write_error is not recorded at all.
    std::size_t writes;
  };
  // A drive command has 5 bytes, so with 3 accepted the error reads 3/5, and the single write
  // shows that the remaining two are not sent afterwards. A song of one note is also 5 bytes; cut
  // to 4, it must not be followed by the play command, which would be a second write.
  const std::vector<Case> cases = {
      {"short drive",
       3,
       {},
       [](SerialAdapter& a) { return a.drive_direct(1, 1); },
       "short write 3/5",
       1},
      {"short stream request",
       0,
       {},
       [](SerialAdapter& a) { return a.start_sensor_stream(kSensorPackets); },
       "short write 0/5",
       1},
      {"short song skips play",
       4,
       {},
       [](SerialAdapter& a) { return a.play_song(1, notes(1)); },
       "short write 4/5",
       1},
      {"port error unchanged",
       {},
       port_error,
       [](SerialAdapter& a) { return a.seek_dock(); },
       port_error.message(),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = std::make_shared<FakeSerialPort>();
    port->accept = c.accept;
    port->write_error = c.write_error;
    testing::CapturedLog log;
    SerialAdapter adapter(port, log.logger());
    Error err = c.command(adapter);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(port->writes().size(), c.writes);
    if (c.write_error) {
      // The port's error has to come through as itself, not merely as a new error with the same
      // text.
      EXPECT_TRUE(err.is(c.write_error));
    }
  }
}

}  // namespace
}  // namespace trundled
