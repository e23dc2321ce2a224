/*
 * Runs peripheral discovery on in-memory boards, then drives the manager it returns: inventory,
 * role devices, generic controls, link failure and close. The fixture keeps a map of paths to fake
 * ports and an ordered candidate list; the stubbed options read both, so boards must be added
 * before discover() is called. Candidates that do not identify as rover boards are skipped, while
 * a recognised board with bad data ends the whole discovery. Path filtering and value decoding are
 * also tested directly, without a board.
 */
#include "rover/trundled/firmata/discovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "tests/firmata/fake_board.h"
#include "tests/support/support.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;
using testing::answering_board;
using testing::bytes;
using testing::FakeBoardPort;

// Pins 0..7 with digital output, PWM and servo modes.
std::string caps(int pins = 8) {
  std::string s;
  // One pin is a run of mode and resolution pairs ended by 0x7F: mode 1 with 1 bit, 3 with 8, 4
  // with 14. Pins are numbered by position, so caps(5) + x + caps(2) makes x the entry for pin 5
  // of 8.
  for (int i = 0; i < pins; ++i) s += bytes({1, 1, 3, 8, 4, 14, 0x7F});
  return s;
}

// The roles use pins 2 and 5 and the generic controls 3, 4 and 6, so a recorded write shows which
// kind caused it. Horn is active low and lamp is not, which covers both meanings of "off".
const std::string kBoard =
    R"({"name":"Mast","roverControls":{"laser":{"pin":2},"cameraServo":{"pin":5,)"
    R"("minimumAngleDegrees":-15,"maximumAngleDegrees":30,"nudgeDegrees":5,)"
    R"("minimumPulseMicroseconds":900,"maximumPulseMicroseconds":2100}},"controls":[)"
    R"({"id":"horn","name":"Horn","type":"button","mode":"momentary","output":{"type":"digital","pin":3,"activeLow":true}},)"
    R"({"id":"lamp","name":"Lamp","type":"button","mode":"toggle","output":{"type":"digital","pin":4}},)"
    R"({"id":"dim","name":"Dim","type":"slider","min":0,"max":180,"output":{"type":"pwm","pin":6}},)"
    R"({"id":"say","name":"Say","type":"text","maxLength":4,"output":{"type":"custom"}}]})";

// Ports and candidates are separate so that a path can be listed without a port behind it, as
// /dev/missing is. The ports are shared, so a test can still read their write and close records
// after the manager has closed them.
struct Discovery : ::testing::Test {
  std::map<std::string, std::shared_ptr<FakeBoardPort>> ports;
  std::vector<std::string> candidates;
  std::vector<std::string> opened;
  testing::CapturedLog log;
  std::stop_source stop;

  // Registers the port and appends its path; the order of these calls is the order in which
  // discovery sees the boards, and so decides their ids.
  std::shared_ptr<FakeBoardPort> board(const std::string& path, const std::string& firmware,
                                       const std::string& capabilities, const std::string& json) {
    auto p = std::make_shared<FakeBoardPort>();
    p->answer = answering_board(firmware, capabilities, json);
    ports[path] = p;
    candidates.push_back(path);
    return p;
  }

  // The callbacks capture this and look up the lists when called, so the options must not outlive
  // the fixture.
  PeripheralDiscoveryOptions options() {
    PeripheralDiscoveryOptions o;
    o.list_candidates = [this](const std::string&) -> Result<std::vector<std::string>> {
      return candidates;
    };
    o.open_port = [this](const std::string& path) -> Result<std::shared_ptr<SerialPort>> {
      opened.push_back(path);
      auto it = ports.find(path);
      if (it == ports.end()) return Error("open " + path + ": no such file or directory");
      return std::shared_ptr<SerialPort>(it->second);
    };
    // Returns at once instead of sleeping, but still answers false after a stop request, as an
    // interrupted pause would.
    o.pause = [](std::stop_token s, Duration) { return !s.stop_requested(); };
    // The silent board costs this much time: its reads keep returning 0 bytes until the query
    // deadline passes.
    o.query_timeout = std::chrono::milliseconds(100);
    return o;
  }

  Result<std::shared_ptr<PeripheralManager>> discover() {
    return discover_peripheral_manager(stop.get_token(), "/dev/ttyUSB0", log.logger(), options());
  }
};

// The firmware name has to match exactly: "hollowmast" differs in case and "Hollowmast2" has a
// suffix, so both are skipped. A port that cannot be opened or never answers is skipped too, and
// the search goes on to the next candidate.
TEST_F(Discovery, AcceptsOurBoardsAndSkipsOthers) {
  board("/dev/a", "Firmata", caps(), kBoard);
  board("/dev/b", "hollowmast", caps(), kBoard);
  board("/dev/c", "Hollowmast2", caps(), kBoard);
  candidates.push_back("/dev/missing");
  auto silent = std::make_shared<FakeBoardPort>();
  ports["/dev/silent"] = silent;
  candidates.push_back("/dev/silent");
  auto first = board("/dev/d", "Hollowmast", caps(), kBoard);
  board("/dev/e", "Hollowmast", caps(), R"({"name":"Second"})");

  auto m = discover();
  ASSERT_TRUE(m) << m.error().message();
  for (const char* line :
       {"skipping Firmata device /dev/a: firmware \"Firmata\" does not expose rover peripherals",
        "skipping Firmata device /dev/b: firmware \"hollowmast\" does not expose rover peripherals",
        "skipping Firmata device /dev/c: firmware \"Hollowmast2\" does not expose rover "
        "peripherals",
        "skipping peripheral candidate /dev/missing: open failed: open /dev/missing: no such file",
        "skipping peripheral candidate /dev/silent: Firmata query failed: context deadline "
        "exceeded",
        "discovered rover peripheral Mast on /dev/d with 4 generic controls",
        "discovered rover peripheral Second on /dev/e with 0 generic controls"})
    EXPECT_TRUE(log.contains(line)) << line;
  // A skipped board must have its port released. /dev/missing is not in this list because no port
  // was ever opened for it.
  for (const char* skipped : {"/dev/a", "/dev/b", "/dev/c", "/dev/silent"})
    EXPECT_EQ(ports[skipped]->closes(), 1) << skipped;

  // Role pins are only checked; generic outputs are put in their modes and off.
  auto w = first->writes();
  w.erase(w.begin(), w.begin() + 3);  // the three queries
  // Horn on pin 3 is active low, so its off level is F5 3 1; lamp on pin 4 goes off with F5 4 0.
  // Pin 6 gets PWM mode 3 and no level. Pins 2 and 5 must not appear, since roles are set up
  // later, when a device is made for them.
  EXPECT_EQ(w,
            (std::vector<std::string>{bytes({0xF4, 3, 1}), bytes({0xF5, 3, 1}), bytes({0xF4, 4, 1}),
                                      bytes({0xF5, 4, 0}), bytes({0xF4, 6, 3})}));

  auto inventory = (*m)->inventory();
  ASSERT_EQ(inventory.size(), 2u);
  // Ids count accepted boards, not candidates: /dev/d is the sixth path listed but becomes
  // firmata-0.
  EXPECT_EQ(inventory[0].id, "firmata-0");
  EXPECT_EQ(inventory[1].id, "firmata-1");
  EXPECT_EQ(json_compact(inventory[0].to_json()),
            R"({"id":"firmata-0","name":"Mast","controls":[)"
            R"({"id":"horn","type":"button","name":"Horn","mode":"momentary"},)"
            R"({"id":"lamp","type":"button","name":"Lamp","mode":"toggle"},)"
            R"({"id":"dim","type":"slider","name":"Dim","min":0,"max":180},)"
            R"({"id":"say","type":"text","name":"Say","maxLength":4}]})");
  EXPECT_EQ((*m)->startup_broadcasts(),
            (std::vector<std::string>{
                "Rover peripheral \"Mast\" connected as firmata-0 with 4 additional controls.",
                "Rover peripheral \"Second\" connected as firmata-1 with 0 additional controls."}));

  // Roles come from the board that declares them.
  auto laser = (*m)->new_toggle("laser", nullptr);
  ASSERT_TRUE(laser && *laser);
  EXPECT_EQ((*laser)->backend_description(), "ESP32 firmata-0");
  // Neither board declares a headlight, and that is no error: the result succeeds and holds a null
  // pointer. Callers therefore have to test the result and then the pointer, as is done for the
  // laser.
  auto headlight = (*m)->new_toggle("headlight", nullptr);
  ASSERT_TRUE(headlight);
  EXPECT_FALSE(*headlight);
  auto servo = (*m)->new_camera_servo(nullptr);
  ASSERT_TRUE(servo && *servo);
  (*servo)->close();

  // A later link failure reaches the failure queue once.
  first->fail_reads(Error("read /dev/d: input/output error"));
  // The test makes no call that would touch the link, so the read error has to be noticed in the
  // background; the wait is limited to 2 s.
  auto failure = (*m)->failures().pop_for(stop.get_token(), 2s);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->id, "firmata-0");
  EXPECT_EQ(failure->name, "Mast");
  EXPECT_EQ(failure->error.message(), "read /dev/d: input/output error");
  // Runs after the failure was popped, so the link is already known to be down, and the command
  // reports the original read error as its cause.
  EXPECT_EQ((*m)->set_control("firmata-0", "lamp", "true").message(),
            "Firmata connection unavailable: read /dev/d: input/output error");

  (*m)->close();
  (*m)->close();
  // One close per port, although the manager was closed twice and this board's link had failed
  // before.
  EXPECT_EQ(first->closes(), 1);
  EXPECT_EQ(ports["/dev/e"]->closes(), 1);
}

// Once the firmware name matches, a bad answer is an error and no longer a reason to skip. The
// prefix of each message tells the stage: capabilities, description, then initialization.
TEST_F(Discovery, FatalFailures) {
  struct Case {
    std::string caps;
    std::string json;
    std::string want;
  };
  const std::string servo_on_pin5 =
      R"({"name":"M","roverControls":{"cameraServo":{"pin":5,"minimumAngleDegrees":0,)"
      R"("maximumAngleDegrees":1,"nudgeDegrees":1,"minimumPulseMicroseconds":1,"maximumPulseMicroseconds":2}}})";
  // The first row sends a mode byte without its resolution. caps(40) describes pins 0 to 39, so
  // pin 40 is just past the end. In the next two rows pin 5 exists but lacks the mode its role
  // needs: output (1) for the headlight, servo (4) for cameraServo.
  const std::vector<Case> cases = {
      {bytes({1}), kBoard,
       "query capabilities from rover peripheral /dev/x: Firmata capability response ends inside "
       "a mode pair"},
      {caps(), R"({"controls":[]})",
       "describe rover peripheral /dev/x: validate peripheral description: peripheral "
       "description requires a name"},
      {caps(40), R"({"name":"M","roverControls":{"headlight":{"pin":40}}})",
       "initialize rover peripheral /dev/x: headlight advertises pin 40, but Firmata reported "
       "only 40 pins"},
      {caps(5) + bytes({3, 8, 0x7F}) + caps(2),
       R"({"name":"M","roverControls":{"headlight":{"pin":5}}})",
       "initialize rover peripheral /dev/x: headlight advertises pin 5 without required Firmata "
       "mode 0x01"},
      {caps(5) + bytes({1, 1, 0x7F}), servo_on_pin5,
       "initialize rover peripheral /dev/x: cameraServo advertises pin 5 without required "
       "Firmata mode 0x04"},
      {caps(),
       R"({"name":"M","controls":[{"id":"d","name":"D","type":"number","min":0,"max":1,"output":{"type":"servo","pin":9}}]})",
       "initialize rover peripheral /dev/x: control d advertises pin 9, but Firmata reported "
       "only 8 pins"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // All rows share one fixture, so boards left from the previous row would be discovered again.
    ports.clear();
    candidates.clear();
    // Listed first, so that a good board has already been accepted when /dev/x fails.
    auto earlier = board("/dev/ok", "Hollowmast", caps(), R"({"name":"First"})");
    board("/dev/x", "Hollowmast", c.caps, c.json);
    auto m = discover();
    EXPECT_EQ(m.error().message(), c.want);
    EXPECT_EQ(ports["/dev/x"]->closes(), 1);
    EXPECT_EQ(earlier->closes(), 1);  // the manager was closed with its boards
  }
}

TEST_F(Discovery, ListingFailureAndNoBoards) {
  auto o = options();
  o.list_candidates = [](const std::string&) -> Result<std::vector<std::string>> {
    return Error("glob: failed");
  };
  // A null logger is accepted here.
  EXPECT_EQ(discover_peripheral_manager(stop.get_token(), "", nullptr, o).error().message(),
            "list peripheral serial devices: glob: failed");
  // The fixture's candidate list is still empty. Finding nothing is a success: the caller gets a
  // working manager whose broadcast says so.
  auto m = discover();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->startup_broadcasts(),
            std::vector<std::string>{"No rover peripherals enabled or detected during startup."});
}

TEST(PeripheralCandidates, RobotPortAndDuplicatesLeftOut) {
  testing::TempDir dir;
  const std::string tty = dir.write("ttyUSB0", "");
  const std::string board = dir.write("ttyUSB1", "");
  ASSERT_EQ(::symlink(tty.c_str(), dir.file("by-id-robot").c_str()), 0);
  ASSERT_EQ(::symlink(board.c_str(), dir.file("by-id-board").c_str()), 0);
  // Five names for two devices. by-id-robot and ttyUSB0 both lead to the robot's port and drop
  // out; by-id-board, ttyUSB1 and ./ttyUSB1 are one board, of which the first listed name is kept,
  // unresolved.
  const std::vector<std::string> listed = {dir.file("by-id-board"), dir.file("by-id-robot"), board,
                                           tty, dir.path() + "/./ttyUSB1"};
  // Whatever name the configuration uses for the robot's port.
  for (const std::string& robot : {tty, dir.file("by-id-robot"), dir.path() + "//ttyUSB0"})
    EXPECT_EQ(unique_peripheral_candidates(listed, robot),
              std::vector<std::string>{dir.file("by-id-board")});
  EXPECT_EQ(canonical_device_path(""), "");
  // Nothing exists there to resolve links against, so the path is only tidied as text: a/../b
  // becomes b, and // becomes /.
  EXPECT_EQ(canonical_device_path("/nonexistent/a/../b//c"), "/nonexistent/b/c");
}

TEST(PeripheralControlValue, Decoding) {
  // The fields are positional: id, type, name, mode, minimum, maximum, maximum length, output.
  // Type comes before name, unlike in the JSON above.
  PeripheralControl slider{"s", "slider", "S", "", 0, 180, std::nullopt, {}};
  PeripheralControl text{"t", "text", "T", "", std::nullopt, std::nullopt, 4, {}};
  PeripheralControl button{"b",          "button",     "B",          "toggle",
                           std::nullopt, std::nullopt, std::nullopt, {}};
  PeripheralControl odd{"o", "dial", "O", "", std::nullopt, std::nullopt, std::nullopt, {}};
  struct Case {
    const PeripheralControl* control;
    std::string raw;
    std::string want;  // compact JSON, or the error
  };
  // Both ends of a range are allowed. A whole number must also be written as one: 1e2 equals 100
  // but is refused. JSON null gives 0, empty text or false, whereas a missing value is an error
  // for the slider. Text length counts characters, not bytes: the four accented letters take eight
  // bytes and still fit a maxLength of 4.
  const std::vector<Case> cases = {
      {&slider, "0", "0"},
      {&slider, "180", "180"},
      {&slider, "181", "value must be between 0 and 180"},
      {&slider, "90.5", "value must be a whole number"},
      {&slider, "1e2", "value must be a whole number"},
      {&slider, "4294967296", "value must be a whole number"},
      {&slider, "\"9\"", "value must be a whole number"},
      {&slider, "null", "0"},
      {&slider, "", "value is required"},
      {&text, "\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"", "\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\""},
      {&text, "\"abcde\"", "value must contain at most 4 characters"},
      {&text, "5", "value must be text"},
      {&text, "null", "\"\""},
      {&button, "true", "true"},
      {&button, "null", "false"},
      {&button, "1", "value must be true or false"},
      {&odd, "1", "unsupported control type \"dial\""},
  };
  for (const auto& c : cases) {
    auto v = decode_peripheral_control_value(*c.control, c.raw);
    // Both outcomes share one column, so an error text that should have been a value shows up as a
    // mismatch.
    EXPECT_EQ(v ? json_compact(*v) : v.error().message(), c.want) << c.raw;
  }
}

TEST_F(Discovery, SetControl) {
  auto port = board("/dev/d", "Hollowmast", caps(), kBoard);
  auto m = discover();
  ASSERT_TRUE(m) << m.error().message();
  port->clear_writes();
  struct Case {
    std::string board, control, value;
    std::string want_error;
    std::string want_write;
  };
  // Horn is active low, so true writes level 0. Dim sends pin 6 and 90, which fits in one 7-bit
  // byte. Say has no pin: its value goes to the board as a JSON object, 7-bit encoded inside a
  // SysEx frame.
  const std::vector<Case> cases = {
      {"firmata-0", "horn", "true", "", bytes({0xF5, 3, 0})},
      {"firmata-0", "horn", "false", "", bytes({0xF5, 3, 1})},
      {"firmata-0", "lamp", "true", "", bytes({0xF5, 4, 1})},
      {"firmata-0", "dim", "90", "", bytes({0xF0, 0x6F, 6, 90, 0xF7})},
      {"firmata-0", "say", "\"hi\"", "",
       bytes({0xF0, 1, 2}) + encode_firmata7_bit(R"({"control":"say","value":"hi"})") + "\xF7"},
      {"firmata-0", "dim", "181", "control \"dim\": value must be between 0 and 180", ""},
      {"firmata-0", "dim", "", "control \"dim\": value is required", ""},
      {"firmata-0", "nope", "1", "unknown control \"nope\" on peripheral \"firmata-0\"", ""},
      {"pi-gpio", "x", "1", "unknown peripheral \"pi-gpio\"", ""},
  };
  for (const auto& c : cases) {
    // Drops the previous row's write, so w[0] can only come from this row; a refused value has to
    // leave the list empty.
    port->clear_writes();
    EXPECT_EQ((*m)->set_control(c.board, c.control, c.value).message(), c.want_error) << c.value;
    auto w = port->writes();
    EXPECT_EQ(w.empty() ? "" : w[0], c.want_write) << c.control << " " << c.value;
  }
}

}  // namespace
}  // namespace trundled
