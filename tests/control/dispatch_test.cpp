// Commands from the server as the robot receives them, and their acks.

#include <gtest/gtest.h>

#include "rover/trundled/control/inbound_message.h"
#include "tests/control/control_fakes.h"

namespace trundled::testing {
namespace {

// The stream request the cases below expect after a raw command starting with byte 128 or 132 and
// after an enabled sensorStream. A raw command starting with 137 is not followed by it.
const std::string kStream = bytes({148, 3, 100, 21, 34});

// One row: a message, the exact port writes in order, and the expected error text. Rows that leave
// out the last member get an empty error and so expect an "ok" ack.
struct DispatchCase {
  const char* name;
  std::string message;
  std::vector<std::string> writes;
  std::string error;  // "" for an "ok" ack
};

class DispatchTable : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTable, WritesAndAck) {
  const DispatchCase& c = GetParam();
  Config config = test_config();
  // The writes are compared as a whole list, so the automatic side brush is switched off to keep
  // its motor commands out of the result.
  config.auto_side_brush.enabled = false;
  Commands rig(config);
  // Drops what the port recorded while the rig was set up, so that only the command's own writes
  // remain.
  rig.port->clear();
  Json ack = Json::parse(rig.send(c.message));
  EXPECT_EQ(ack["type"], "ack");
  // This holds for each row because they all use the id "7", also the one that spells the member
  // "ID".
  EXPECT_EQ(ack["id"], "7");
  if (c.error.empty()) {
    // The whole ack is compared, so an extra member, even an empty "error", fails the row.
    EXPECT_EQ(json_compact(ack), R"({"type":"ack","id":"7","status":"ok"})");
  } else {
    EXPECT_EQ(ack["status"], "error");
    // A missing error reads as "" here, which shows up as a plain mismatch. The ack is already
    // parsed, so one level of JSON escaping is gone: the backslash in the unknown peripheral's
    // message belongs to the message itself.
    EXPECT_EQ(ack.value("error", ""), c.error);
  }
  // Checks count and order as well as content: a song must be defined (140) before it is played
  // (141), and a refused command must leave the list empty.
  EXPECT_EQ(rig.port->writes(), c.writes);
}

// Speeds are clamped to 500 either way and sent right wheel first, high byte first: right -900
// becomes -500, which is 65036 or 254, 12, and left 700 becomes 500 or 1, 244. Motor values are
// clamped to 127 either way, so -200 becomes -127 or byte 129, while the vacuum stops at 0. Song
// slots are held within 0 to 4, so 9 becomes 4 and -1 becomes 0. In raw, "gA==" is byte 128,
// "hAE=" is 132, 1 and "iQAA" is 137, 0, 0. Each name becomes a test name, so it must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Commands, DispatchTable,
    ::testing::Values(
        DispatchCase{"drive_clamped_right_first",
                     R"({"id":"7","driveDirect":{"left":700,"right":-900}})",
                     {bytes({145, 254, 12, 1, 244})}},
        DispatchCase{"motors_clamped",
                     R"({"id":"7","motorPwm":{"main":200,"side":-200,"vacuum":-5}})",
                     {bytes({144, 127, 129, 0})}},
        DispatchCase{
            "raw_start_requests_stream", R"({"id":"7","raw":"gA=="})", {bytes({128}), kStream}},
        DispatchCase{
            "raw_full_requests_stream", R"({"id":"7","raw":"hAE="})", {bytes({132, 1}), kStream}},
        DispatchCase{"raw_other_bytes_only", R"({"id":"7","raw":"iQAA"})", {bytes({137, 0, 0})}},
        DispatchCase{"raw_not_base64",
                     R"({"id":"7","raw":"!!!!"})",
                     {},
                     "raw decode: illegal base64 data at input byte 0"},
        DispatchCase{"empty_raw_is_no_command",
                     R"({"id":"7","type":"raw","raw":""})",
                     {},
                     "unsupported command type: raw"},
        DispatchCase{"stream_enable", R"({"id":"7","sensorStream":{"enable":true}})", {kStream}},
        DispatchCase{
            "stream_disable_sends_nothing", R"({"id":"7","sensorStream":{"enable":false}})", {}},
        DispatchCase{
            "drive_wins_over_song",
            R"({"id":"7","song":{"notes":[{"note":60,"duration":32}]},"driveDirect":{"left":1,"right":2}})",
            {bytes({145, 0, 2, 0, 1})}},
        DispatchCase{"song_slot_clamped_high",
                     R"({"id":"7","song":{"slot":9,"notes":[{"note":60,"duration":32}]}})",
                     {bytes({140, 4, 1, 60, 32}), bytes({141, 4})}},
        DispatchCase{"song_slot_clamped_low",
                     R"({"id":"7","song":{"slot":-1,"notes":[{"note":60,"duration":32}]}})",
                     {bytes({140, 0, 1, 60, 32}), bytes({141, 0})}},
        DispatchCase{"song_without_notes",
                     R"({"id":"7","song":{"slot":1}})",
                     {},
                     "song requires at least one note"},
        DispatchCase{
            "servo_absent", R"({"id":"7","servo":{"angle":10}})", {}, "camera servo disabled"},
        DispatchCase{
            "tts_absent", R"({"id":"7","tts":{"text":"hi","speak":true}})", {}, "tts disabled"},
        DispatchCase{"horn_absent", R"({"id":"7","horn":{"action":"on"}})", {}, "horn disabled"},
        DispatchCase{"headlight_absent",
                     R"({"id":"7","headlight":{"action":"on"}})",
                     {},
                     "headlight disabled"},
        DispatchCase{"laser_absent", R"({"id":"7","laser":{"action":"on"}})", {}, "laser disabled"},
        DispatchCase{"peripheral_unknown",
                     R"({"id":"7","peripheral":{"id":"esp\"1","control":"c","value":1}})",
                     {},
                     R"(unknown peripheral "esp\"1")"},
        DispatchCase{
            "no_payload", R"({"id":"7","type":"dance"})", {}, "unsupported command type: dance"},
        DispatchCase{"null_payload_is_absent",
                     R"({"id":"7","type":"x","driveDirect":null})",
                     {},
                     "unsupported command type: x"},
        DispatchCase{"names_without_case",
                     R"({"ID":"7","DriveDIRECT":{"LEFT":10,"Right":20},"unknown":[1]})",
                     {bytes({145, 0, 20, 0, 10})}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Dispatch, AdapterErrorsBecomeTheAck) {
  Commands rig;
  // The port now takes one byte less than it is given, so the five-byte drive command ends as
  // "short write 4/5".
  rig.port->short_writes(true);
  EXPECT_EQ(rig.send(R"({"id":"1","driveDirect":{"left":1,"right":1}})"),
            R"({"type":"ack","id":"1","status":"error","error":"short write 4/5"})");
  // Short writes are switched off first, so that the second ack can only carry the port's own
  // error, which must arrive unchanged.
  rig.port->short_writes(false);
  rig.port->fail_with("write /dev/ttyUSB0: input/output error");
  EXPECT_EQ(
      rig.send(R"({"id":"2","motorPwm":{"main":1}})"),
      R"({"type":"ack","id":"2","status":"error","error":"write /dev/ttyUSB0: input/output error"})");
}

// Acknowledgements are written exactly as the JSON writer writes them, also
// when the id or the error needs escaping or holds other than ASCII.
TEST(Dispatch, AcknowledgementText) {
  struct Case {
    const char* message;
    const char* ack;
  } cases[] = {
      {R"({"id":"a b~","driveDirect":{}})", R"({"type":"ack","id":"a b~","status":"ok"})"},
      {R"({"id":"q\"b\\s/","driveDirect":{}})", R"({"type":"ack","id":"q\"b\\s/","status":"ok"})"},
      {R"({"id":"\u0001\n\u007f","driveDirect":{}})",
       "{\"type\":\"ack\",\"id\":\"\\u0001\\n\x7f\",\"status\":\"ok\"}"},
      {"{\"id\":\"caf\xc3\xa9\",\"type\":\"\xe2\x82\xac \\\"x\\\"\"}",
       "{\"type\":\"ack\",\"id\":\"caf\xc3\xa9\",\"status\":\"error\","
       "\"error\":\"unsupported command type: \xe2\x82\xac \\\"x\\\"\"}"},
      {R"({"id":"1","type":"beep"})",
       R"({"type":"ack","id":"1","status":"error","error":"unsupported command type: beep"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Commands rig;
    EXPECT_EQ(rig.send(c.message), c.ack);
  }
}

// A run without a peripheral manager (no discovery) refuses board commands.
TEST(Dispatch, PeripheralCommandWithoutAManager) {
  // With a manager the same kind of command fails as an unknown peripheral, as in the table above;
  // here the manager itself is absent, which has its own error.
  Commands rig(test_config(), nullptr, /*peripherals=*/false);
  EXPECT_EQ(rig.send(R"({"id":"7","peripheral":{"id":"firmata-0","control":"dim","value":1}})"),
            R"({"type":"ack","id":"7","status":"error","error":"rover peripherals disabled"})");
}

TEST(Dispatch, ServoTakesTheFirstPresentMember) {
  // The test keeps its own pointer to the servo, so it can read the recorded calls after the rig
  // has used it.
  auto servo = std::make_shared<FakeServo>();
  Commands rig(test_config(), servo);
  // The order of choice is angle, nudge, pulseUs, whatever the order in the text: nudge is written
  // first here, yet the angle is taken and the nudge dropped.
  EXPECT_EQ(rig.send(R"({"id":"1","servo":{"nudge":3,"angle":10}})"),
            R"({"type":"ack","id":"1","status":"ok"})");
  rig.send(R"({"id":"2","servo":{"pulseUs":1500,"nudge":-2.5}})");
  rig.send(R"({"id":"3","servo":{"pulseUs":1500}})");
  // One call per command shows that the members not chosen are ignored rather than applied
  // afterwards.
  EXPECT_EQ(servo->calls,
            (std::vector<std::string>{"angle 10.000000", "nudge -2.500000", "pulse 1500"}));
  // An empty servo object is still a servo command, so it fails with the servo's own error and not
  // as an unsupported type.
  EXPECT_EQ(
      rig.send(R"({"id":"4","servo":{}})"),
      R"({"type":"ack","id":"4","status":"error","error":"servo command requires angle, nudge, or pulseUs"})");
}

// Messages that are skipped without an ack and without touching the robot.
TEST(InboundDecoding, SkippedMessages) {
  struct Case {
    const char* message;
    // Tells two kinds of skipping apart. A missing or empty id is dropped silently, while a
    // message that does not decode is logged. Numbers must be written as integers that fit 32
    // bits: 5.0 and 1e2 are refused although their values are whole, and 2147483648 is one above
    // the largest.
    bool logged_invalid;
  } cases[] = {
      {R"({"type":"drive","driveDirect":{"left":1,"right":1}})", false},  // no id
      {R"({"id":"","driveDirect":{"left":1,"right":1}})", false},
      {R"({"id":7,"driveDirect":{"left":1,"right":1}})", true},
      {R"({"id":"1","driveDirect":{"left":"fast","right":1}})", true},
      {R"({"id":"1","driveDirect":{"left":5.0,"right":1}})", true},
      {R"({"id":"1","driveDirect":{"left":1e2,"right":1}})", true},
      {R"({"id":"1","driveDirect":{"left":2147483648,"right":1}})", true},
      {R"({"id":"1","driveDirect":[1,2]})", true},
      {R"({"id":"1","sensorStream":{"enable":1}})", true},
      {R"({"id":"1","song":{"notes":[{"note":"C"}]}})", true},
      {R"({"id":"1","horn":{"action":"on","freqs":[440,"x"]}})", true},
      {R"({"id":"1","raw":["gA=="]})", true},
      {R"({"id":"1","driveDirect":{"left":1,"right":1})", true},  // truncated
      {"not json", true},
      {"[1,2]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Commands rig;
    rig.port->clear();
    // "(none)" is what the rig returns when no ack was sent.
    EXPECT_EQ(rig.send(c.message), "(none)");
    EXPECT_TRUE(rig.port->writes().empty());
    // Compared both ways, so a log line for a message without an id fails too.
    EXPECT_EQ(rig.log.contains("invalid command: "), c.logged_invalid);
  }
}

TEST(InboundDecoding, PayloadValuesAndDefaults) {
  // Member names are matched without regard to case, in nested objects as well. The peripheral
  // value is not interpreted but kept as JSON text.
  auto m = decode_inbound_message(
      R"({"Type":"p","id":"9","peripheral":{"ID":"b","control":"c","VALUE":{"a":[1,2.5,"x"]}},)"
      R"("song":{"notes":[{"note":60}]},"audioLevels":{"ttsGain":0.5,"hornGain":null}})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type, "p");
  EXPECT_EQ(m->peripheral->id, "b");
  EXPECT_EQ(m->peripheral->value, R"({"a":[1,2.5,"x"]})");
  // A slot that was not given stays distinguishable from slot 0, whereas a missing duration simply
  // reads as 0. A null gain counts as not given.
  EXPECT_FALSE(m->song->slot.has_value());
  EXPECT_EQ(m->song->notes.at(0).duration, 0);
  EXPECT_FALSE(m->audio_levels->horn_gain.has_value());
  EXPECT_EQ(m->audio_levels->tts_gain, 0.5);

  // An explicit null gives the text "null" and a missing value gives empty text, so the two can be
  // told apart. Strings keep their quotes and 5.0 keeps its fraction.
  for (auto [text, value] : {std::pair{R"({"peripheral":{"value":null}})", "null"},
                             std::pair{R"({"peripheral":{"value":"on"}})", R"("on")"},
                             std::pair{R"({"peripheral":{"value":5.0}})", "5.0"},
                             std::pair{R"({"peripheral":{}})", ""}}) {
    // These texts have no id and still decode: a missing id is no decoding error, which is why
    // such messages are skipped without a log line.
    auto p = decode_inbound_message(text);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->peripheral->value, value) << text;
  }
}

// The plain drive command is read without a JSON tree; every text decodes as
// the full decoder decodes it, whether the plain reader takes it or leaves it.
TEST(InboundDecoding, PlainDriveCommandsDecodeAsInFull) {
  struct Case {
    const char* message;
    // False means only that the plain reader leaves the text to the full decoder, not that the
    // text is invalid. Names in other case are left to it although they are acceptable, and so are
    // escapes, non-ASCII text and repeated members.
    bool plain;  // read by the plain reader
  } cases[] = {
      {R"({"type":"driveDirect","id":"17","driveDirect":{"left":-500,"right":500}})", true},
      {R"( { "driveDirect" : { "right" : 3 , "left":-0 } ,"id":"a b" } )", true},
      {"{\"id\":\"1\",\n\t\"driveDirect\":{}}\r\n", true},
      {R"({"id":"","driveDirect":{"left":1}})", true},
      {R"({"id":"x","type":"song"})", true},
      {R"({"id":"1","driveDirect":{"left":2147483647,"right":-2147483648}})", true},
      {R"({"id":"1","driveDirect":{"left":2147483648,"right":0}})", false},
      {R"({"id":"1","driveDirect":{"left":-2147483649}})", false},
      {R"({"id":"1","driveDirect":{"left":99999999999}})", false},
      {R"({"id":"1","driveDirect":{"left":01}})", false},
      {R"({"id":"1","driveDirect":{"left":1.0}})", false},
      {R"({"id":"1","driveDirect":{"left":1e2}})", false},
      {R"({"id":"1","driveDirect":{"left":-}})", false},
      {R"({"id":"1","driveDirect":{"left":null,"right":2}})", false},
      {R"({"ID":"1","DriveDirect":{"LEFT":4,"Right":5}})", false},
      {R"({"id":"1","Id":"2","driveDirect":{"left":4}})", false},
      {R"({"id":"1","id":"2","driveDirect":{"left":4,"left":6}})", false},
      {R"({"id":"1","driveDirect":{"left":4},"driveDirect":{"right":6}})", false},
      {R"({"id":"\u0031","driveDirect":{"left":4}})", false},
      {"{\"id\":\"caf\xc3\xa9\",\"driveDirect\":{\"left\":4}}", false},
      {"{\"id\":\"\xff\",\"driveDirect\":{\"left\":4}}", false},
      {R"({"id":"1","driveDirect":{"left":4},"motorPwm":{"main":1}})", false},
      {R"({"id":"1","driveDirect":{"left":4,"speed":2}})", false},
      {R"({"id":1,"driveDirect":{"left":4}})", false},
      {R"({"id":"1","driveDirect":{"left":4}} x)", false},
      {R"({"id":"1","driveDirect":{"left":4})", false},
      {R"({"id":"1","driveDirect":{"left":4},})", false},
      {"\xef\xbb\xbf{\"id\":\"1\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Without this check the comparisons below would also pass if the plain reader took nothing,
    // since both decoders would then do the same work.
    EXPECT_EQ(decode_plain_drive_command(c.message).has_value(), c.plain);
    auto fast = decode_inbound_message(c.message);
    auto full = decode_inbound_message_in_full(c.message);
    // This must end the test on a mismatch, because the lines below read a value or an error from
    // both results.
    ASSERT_EQ(fast.ok(), full.ok());
    if (!full) {
      EXPECT_EQ(fast.error().message(), full.error().message());
      // A refused text has no message to compare, so only the error texts had to agree.
      continue;
    }
    EXPECT_EQ(fast->type, full->type);
    EXPECT_EQ(fast->id, full->id);
    ASSERT_EQ(fast->drive_direct.has_value(), full->drive_direct.has_value());
    if (full->drive_direct) {
      EXPECT_EQ(fast->drive_direct->left, full->drive_direct->left);
      EXPECT_EQ(fast->drive_direct->right, full->drive_direct->right);
    }
  }
}

TEST(Dispatch, HornAndSpeechReachTheirParts) {
  Config config = test_config();
  config.horn.enabled = true;
  config.audio.tts_enabled = true;
  Commands rig(config);
  // The record of started programs is shared by the tests in this process, so an earlier aplay
  // call could otherwise satisfy the wait below.
  StandIns::get().clear();
  // An enabled horn judges the action itself; a disabled one would answer "horn disabled".
  EXPECT_EQ(rig.send(R"({"id":"1","horn":{"action":"beep"}})"),
            R"({"type":"ack","id":"1","status":"error","error":"unsupported horn action: beep"})");
  EXPECT_EQ(rig.send(R"({"id":"2","horn":{"action":"on","freqs":[440]}})"),
            R"({"type":"ack","id":"2","status":"ok"})");
  // The ack does not wait for the player to start, so its call is awaited, for at most five
  // seconds.
  EXPECT_TRUE(StandIns::get().wait_call("aplay -q -D rover_horn -f S16_LE -c 1 -r 48000 -t raw",
                                        std::chrono::seconds(5)));
  // No connection, so no worker: two commands wait, the third is refused.
  const std::string tts = R"({"id":"3","tts":{"text":"hi","speak":true}})";
  EXPECT_EQ(rig.send(tts), R"({"type":"ack","id":"3","status":"ok"})");
  EXPECT_EQ(rig.send(tts), R"({"type":"ack","id":"3","status":"ok"})");
  EXPECT_EQ(rig.send(tts), R"({"type":"ack","id":"3","status":"error","error":"tts busy"})");
}

TEST(Shutdown, StopsTheRobotAndRefusesCommandsUntilResumed) {
  Config config = test_config();
  config.horn.enabled = true;
  Commands rig(config);
  StandIns::get().clear();
  ASSERT_EQ(rig.send(R"({"id":"1","horn":{"action":"on","freqs":[440]}})"),
            R"({"type":"ack","id":"1","status":"ok"})");
  // The stop is only worth testing against a sounding horn, so wait until a command starting with
  // "aplay" has been recorded.
  ASSERT_TRUE(eventually([] {
    for (const auto& c : StandIns::get().calls())
      if (c.rfind("aplay", 0) == 0) return true;
    return false;
  }));
  rig.port->clear();
  bool also_ran = false;
  // An error converts to true, so false means that all the stop's writes succeeded. The callback
  // has run by the time stop returns.
  EXPECT_FALSE(rig.dispatcher.stop([&] { also_ran = true; }));
  EXPECT_TRUE(also_ran);
  // Silenced: the player is killed, or, when the stop came before the horn
  // had recorded its player, the player's input ends after the fade-out (and
  // this stand-in, which never reads, is killed at the end of its grace).
  EXPECT_TRUE(
      eventually([&] { return rig.log.contains("horn: aplay exit: "); }, std::chrono::seconds(10)))
      << "the horn is silenced";
  // Order matters: wheels to zero first, then the motors, and last the Start command, which puts
  // the robot in passive mode.
  EXPECT_EQ(rig.port->writes(), (std::vector<std::string>{bytes({145, 0, 0, 0, 0}),
                                                          bytes({144, 0, 0, 0}), bytes({128})}));
  rig.port->clear();
  // A valid drive, a command that needs no port and an unsupported type all get the same answer,
  // so the refusal comes before the payload is looked at.
  for (const char* m : {R"({"id":"1","driveDirect":{"left":1,"right":1}})",
                        R"({"id":"1","audioLevels":{}})", R"({"id":"1","type":"nothing"})"})
    EXPECT_EQ(rig.send(m),
              R"({"type":"ack","id":"1","status":"error","error":"trundled is stopping"})");
  EXPECT_FALSE(rig.dispatcher.exclusive([] {})) << "nothing else runs with the commands either";
  EXPECT_TRUE(rig.port->writes().empty());

  rig.dispatcher.resume([&] { also_ran = false; });
  EXPECT_FALSE(also_ran);
  // The drive is accepted again, so resume has lifted the refusal.
  EXPECT_EQ(rig.send(R"({"id":"2","driveDirect":{"left":0,"right":0}})"),
            R"({"type":"ack","id":"2","status":"ok"})");
}

// The client's face of the same: no connection while stopped.
TEST(Shutdown, TheClientRefusesConnectionsUntilResumed) {
  Rig rig;
  EXPECT_FALSE(rig.client->prepare_shutdown());
  EXPECT_EQ(rig.client->run({}).message(), "trundled is stopping");
  rig.client->resume_control();
  // Dialing still fails, but the error must now come from the connection attempt and not from the
  // stop.
  const Error dialed = rig.client->run({});  // nobody listens
  EXPECT_TRUE(dialed);
  EXPECT_NE(dialed.message(), "trundled is stopping");
}

TEST(Shutdown, ReportsWhichStopFailedAndStaysStopping) {
  struct Case {
    // Index of the first write cut short by one byte, which gives 4/5, 3/4 and 0/1 for commands of
    // five, four and one bytes.
    std::size_t failing_write;  // 0: Drive Direct, 1: PWM Motors, 2: Start
    std::string error;
  } cases[] = {
      {0, "stop drive before management action: short write 4/5"},
      {1, "stop aux motors before management action: short write 3/4"},
      {2, "enter passive mode before management action: short write 0/1"},
  };
  for (const Case& c : cases) {
    Commands rig;
    rig.port->clear();
    rig.port->short_write_from(c.failing_write);
    EXPECT_EQ(rig.dispatcher.stop([] {}).message(), c.error);
    // The failed write is recorded too and nothing follows it: when the motors' write fails at
    // index 1, there are two writes and no Start.
    EXPECT_EQ(rig.port->writes().size(), c.failing_write + 1);
    // A failed stop does not reopen control. Even an unsupported type is answered with the
    // stopping error, and nothing here calls resume.
    EXPECT_EQ(rig.send(R"({"id":"1","type":"x"})"),
              R"({"type":"ack","id":"1","status":"error","error":"trundled is stopping"})");
  }
}

}  // namespace
}  // namespace trundled::testing
