/*
 * Exercises FirmataClient from both sides: bytes pushed into a fake port come back as query
 * answers or errors, and calls on the client are checked against the bytes written. Reading begins
 * with start and feeds a bounded queue, from which the queries take messages until the one they
 * want arrives. A bad answer fails just its query, whereas a read, framing or write failure takes
 * the link down for good and is told once to the handler. The last test repeats the write failure
 * on a pseudo-terminal.
 */
#include "rover/trundled/firmata/client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "rover/trundled/firmata/discovery.h"
#include "tests/firmata/fake_board.h"
#include "tests/support/support.h"

namespace trundled {
namespace {

using testing::answering_board;
using testing::bytes;
using testing::FakeBoardPort;

struct ClientFixture : ::testing::Test {
  std::shared_ptr<FakeBoardPort> port = std::make_shared<FakeBoardPort>();
  std::stop_source stop;
  std::unique_ptr<FirmataClient> client = std::make_unique<FirmataClient>(port);
  // Reading runs under the same stop source that the tests pass to their queries, so one
  // request_stop ends both.
  void SetUp() override { client->start(stop.get_token()); }
  // Taken afresh at each call, so every query gets its own 2 s and a missing answer fails the test
  // instead of hanging it.
  FirmataClient::Deadline soon() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(2);
  }
};

TEST_F(ClientFixture, QueriesDiscardUnrelatedMessagesAndParseAnswers) {
  // Pin 0 offers mode 1 at resolution 1 and mode 3 at resolution 8, closed by 0x7F; the second
  // 0x7F closes pin 1, which offers nothing. Hence one filled and one empty entry below.
  const std::string caps = bytes({0x01, 0x01, 0x03, 0x08, 0x7F, 0x7F});
  port->answer = answering_board("Hollowmast", caps, R"({"name":"Mast"})");
  // Digital reports queued before the answers are discarded by the queries.
  port->push(bytes({0x90, 0x01, 0x00, 0x91, 0x7F, 0x01}));
  auto fw = client->query_firmware(stop.get_token(), soon());
  ASSERT_TRUE(fw) << fw.error().message();
  EXPECT_EQ(fw->major, 2);
  EXPECT_EQ(fw->minor, 5);
  EXPECT_EQ(fw->name, "Hollowmast");
  auto pins = client->query_capabilities(stop.get_token(), soon());
  ASSERT_TRUE(pins);
  EXPECT_EQ(*pins, (FirmataCapabilities{{{1, 1}, {3, 8}}, {}}));
  auto desc = client->describe(stop.get_token(), soon());
  ASSERT_TRUE(desc) << desc.error().message();
  EXPECT_EQ(desc->name, "Mast");
  // One request per query, in call order; start itself writes nothing.
  EXPECT_EQ(port->writes(),
            (std::vector<std::string>{bytes({0xF0, 0x79, 0xF7}), bytes({0xF0, 0x6B, 0xF7}),
                                      bytes({0xF0, 0x01, 0x01, 0xF7})}));
}

TEST_F(ClientFixture, QueryFailures) {
  struct Case {
    std::string reply;
    int query;  // 0 firmware, 1 capabilities, 2 describe
    std::string want;
  };
  // The replies are well-framed SysEx messages whose contents are wrong. In the describe replies
  // the first byte, 1, is the subcommand and the text follows in 7-bit pairs; the second byte of a
  // pair holds just the top bit, so 0x41 followed by 2 is invalid.
  const std::vector<Case> cases = {
      {firmata_sysex(0x79, bytes({2})), 0, "Firmata firmware response is missing version bytes"},
      {firmata_sysex(0x79, bytes({2, 5, 0x41})), 0,
       "decode Firmata firmware name: Firmata 7-bit payload has odd length 1"},
      {firmata_sysex(0x6C, bytes({1, 1})), 1,
       "Firmata capability response is missing its final pin separator"},
      {firmata_sysex(0x6C, bytes({1})), 1, "Firmata capability response ends inside a mode pair"},
      {firmata_sysex(0x01, bytes({1, 0x41, 2})), 2,
       "decode peripheral description: invalid Firmata 7-bit pair at byte 0"},
      {firmata_sysex(0x01, bytes({1}) + encode_firmata7_bit("{")), 2,
       "parse peripheral description: "},
      {firmata_sysex(0x01, bytes({1}) + encode_firmata7_bit(R"({"controls":[]})")), 2,
       "validate peripheral description: peripheral description requires a name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    port->answer = [&](const std::string&) { return c.reply; };
    Error err;
    if (c.query == 0) err = client->query_firmware(stop.get_token(), soon()).error();
    if (c.query == 1) err = client->query_capabilities(stop.get_token(), soon()).error();
    if (c.query == 2) err = client->describe(stop.get_token(), soon()).error();
    // Only the beginning is compared, because the JSON parser's own wording follows "parse
    // peripheral description: ".
    EXPECT_EQ(err.message().substr(0, c.want.size()), c.want);
    EXPECT_FALSE(client->terminal_error());  // the link stays usable
  }
  // An empty payload is a board without pins, not an error, unlike a payload that breaks off
  // inside a pin.
  EXPECT_EQ(*parse_firmata_capabilities(""), FirmataCapabilities{});
}

// The largest description a board may send is taken whole; one byte more is
// refused as an overlong SysEx.
TEST(FirmataClientDescribe, TakesTheLargestDescriptionAndRefusesALongerOne) {
  const std::string json = R"({"name":"Mast"})";
  for (std::size_t size : {kFirmataMaxDescriptionBytes, kFirmataMaxDescriptionBytes + 1}) {
    SCOPED_TRACE(size);
    auto port = std::make_shared<FakeBoardPort>();
    // Trailing spaces are legal JSON, so the padding reaches the exact size without changing the
    // description. Each byte travels as two 7-bit bytes, so one more space lengthens the message
    // by two.
    port->answer = answering_board("Hollowmast", {}, json + std::string(size - json.size(), ' '));
    std::stop_source stop;
    FirmataClient client(port);
    client.start(stop.get_token());
    auto desc = client.describe(stop.get_token(),
                                std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (size == kFirmataMaxDescriptionBytes) {
      ASSERT_TRUE(desc) << desc.error().message();
      EXPECT_EQ(desc->name, "Mast");
    } else {
      ASSERT_FALSE(desc);
      EXPECT_EQ(desc.error().message(), "Firmata SysEx message is longer than 16386 bytes");
    }
    stop.request_stop();
  }
}

TEST_F(ClientFixture, QueryEndsAtDeadlineOrStop) {
  // No answer is set on the port, so the query can end only by its deadline here, and only by the
  // stop request in the second half, where no deadline is given.
  auto err = client->query_firmware(
      stop.get_token(), std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
  EXPECT_EQ(err.error().message(), "context deadline exceeded");
  EXPECT_TRUE(err.error().is(deadline_error()));
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop.request_stop();
  });
  EXPECT_EQ(client->query_firmware(stop.get_token()).error().message(), "context canceled");
}

TEST_F(ClientFixture, WritesBytes) {
  // The number of 7-bit groups grows with the value: 90 fits in one, 200 is 1 * 128 + 72 and takes
  // two, and 16384 is 1 << 14 and takes three. The refused calls below must add nothing to the
  // list of writes.
  EXPECT_FALSE(client->extended_analog(5, 90));
  EXPECT_FALSE(client->extended_analog(5, 200));
  EXPECT_FALSE(client->extended_analog(5, 16384));
  EXPECT_EQ(client->extended_analog(5, -1).message(),
            "Firmata analog value cannot be negative: -1");
  EXPECT_FALSE(client->configure_servo(9, 900, 2100));
  for (auto [lo, hi] : {std::pair{0, 100}, std::pair{900, 900}})
    EXPECT_EQ(client->configure_servo(9, lo, hi).message(),
              "servo pulse range must be positive and increasing");
  EXPECT_EQ(port->writes(), (std::vector<std::string>{
                                bytes({0xF0, 0x6F, 0x05, 0x5A, 0xF7}),
                                bytes({0xF0, 0x6F, 0x05, 0x48, 0x01, 0xF7}),
                                bytes({0xF0, 0x6F, 0x05, 0x00, 0x00, 0x01, 0xF7}),
                                bytes({0xF0, 0x70, 0x09, 0x04, 0x07, 0x34, 0x10, 0xF7}),
                            }));
}

TEST_F(ClientFixture, PeripheralControlEncodingAndLimit) {
  ASSERT_FALSE(client->send_peripheral_control("abcdefghij", true));
  auto w = port->writes().at(0);
  // The JSON is 37 bytes, which become 74 in 7-bit pairs; 0xF0, the feature byte, the subcommand
  // and 0xF7 make 78.
  EXPECT_EQ(w.size(), 78u);
  EXPECT_EQ(w.substr(0, 3), bytes({0xF0, 0x01, 0x02}));
  // Skips the three leading bytes and drops the closing 0xF7, leaving just the encoded JSON.
  EXPECT_EQ(*decode_firmata7_bit(w.substr(3, w.size() - 4)),
            R"({"control":"abcdefghij","value":true})");

  port->clear_writes();
  ASSERT_FALSE(client->send_peripheral_control("t", "<a&b>"));
  w = port->writes().at(0);
  EXPECT_EQ(*decode_firmata7_bit(w.substr(3, w.size() - 4)),
            R"({"control":"t","value":"\u003ca\u0026b\u003e"})");

  // {"control":"x","value":""} is 26 bytes; a value of 100 more makes 126.
  port->clear_writes();
  // 126 bytes encode to 252, and the feature byte and subcommand bring that to 254. With 99
  // characters the sum is 2 * 125 + 2 = 252, which just fits. The refused control is not written
  // in part: the port sees one message.
  EXPECT_EQ(client->send_peripheral_control("x", std::string(100, 'v')).message(),
            "peripheral control needs 254 SysEx data bytes; Firmata accepts at most 252");
  EXPECT_FALSE(client->send_peripheral_control("x", std::string(99, 'v')));
  EXPECT_EQ(port->writes().size(), 1u);
  // A lone 0xFF is not valid UTF-8, so the JSON cannot be encoded; the 27 characters compared are
  // the fixed prefix before the encoder's own text.
  EXPECT_EQ(client->send_peripheral_control("x", std::string("\xFF")).message().substr(0, 27),
            "encode peripheral control: ");
}

TEST_F(ClientFixture, FirstFailureIsRecordedOnceAndRefusesLaterWrites) {
  struct Case {
    const char* name;
    std::function<void(FakeBoardPort&)> break_link;
    std::string want;
  };
  // The first two cases fail on the reading side and the last two on the writing side; the same
  // record, notice and refusal must follow from each.
  const std::vector<Case> cases = {
      {"read failure", [](FakeBoardPort& p) { p.fail_reads(Error("read: input/output error")); },
       "read: input/output error"},
      {"malformed stream",
       [](FakeBoardPort& p) {
         p.push(bytes({0xF0, 0xF7}));
       },
       "Firmata SysEx message is missing a feature byte"},
      {"write failure", [](FakeBoardPort& p) { p.write_error = Error("write: timed out"); },
       "write: timed out"},
      {"short write", [](FakeBoardPort& p) { p.accept = 2; }, "short Firmata write 2/3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = std::make_shared<FakeBoardPort>();
    FirmataClient cl(p);
    std::mutex mu;
    std::vector<std::string> told;
    // The handler may run on the reading thread, so the list it fills is guarded by a mutex.
    cl.set_terminal_error_handler([&](const Error& e) {
      std::lock_guard lock(mu);
      told.push_back(e.message());
    });
    std::stop_source s;
    cl.start(s.get_token());
    c.break_link(*p);
    // A write meets the failure or, for a read failure, is refused after it.
    cl.write(bytes({0xF5, 1, 1})).ignore();  // either outcome is what the case checks next
    ASSERT_TRUE(testing::eventually([&] { return bool(cl.terminal_error()); }));
    EXPECT_EQ(cl.terminal_error().message(), c.want);
    const auto before = p->writes().size();
    // The port would take writes again from here on, so the refusals below come from the client's
    // recorded failure and not from the port.
    p->write_error = {};
    p->accept.reset();
    EXPECT_EQ(cl.write(bytes({0xF5, 1, 0})).message(), "Firmata connection unavailable: " + c.want);
    EXPECT_EQ(cl.extended_analog(1, 1).message(), "Firmata connection unavailable: " + c.want);
    EXPECT_EQ(p->writes().size(), before);
    std::lock_guard lock(mu);
    EXPECT_EQ(told, std::vector<std::string>{c.want});
  }
}

TEST_F(ClientFixture, LateHandlerIsToldAtOnceAndStopEndsReadingQuietly) {
  port->fail_reads(Error("gone"));
  ASSERT_TRUE(testing::eventually([&] { return bool(client->terminal_error()); }));
  std::string told;
  // The failure is already recorded, so the handler runs inside this call; the string can be
  // checked on the next line without a lock or a wait.
  client->set_terminal_error_handler([&](const Error& e) { told = e.message(); });
  EXPECT_EQ(told, "gone");
  // A waiting request gets the failure from the error queue.
  EXPECT_EQ(client->wait_for(stop.get_token(), soon(), [](const FirmataMessage&) { return true; })
                .error()
                .message(),
            "gone");

  auto p = std::make_shared<FakeBoardPort>();
  std::atomic<int> calls{0};
  {
    FirmataClient cl(p);
    cl.set_terminal_error_handler([&](const Error&) { ++calls; });
    std::stop_source s;
    cl.start(s.get_token());
    s.request_stop();
    // The read fails after the stop was requested, so it counts as the end of reading and not as a
    // lost link: the handler stays silent. The count is checked once the client has been
    // destroyed.
    p->fail_reads(Error("closed"));
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ClientFixture, FullQueueHoldsReadingUntilARequestTakesMessages) {
  // Far more unrelated messages than the queue holds, then the answer.
  std::string flood;
  // The wanted answer comes last, behind 100 digital reports that the predicate skips. A reader
  // that dropped messages when the queue was full would lose it, and the wait would end at its
  // deadline.
  for (int i = 0; i < 100; ++i) flood += bytes({0x90, 0x00, 0x00});
  port->push(flood + firmata_sysex(0x6C, bytes({0x7F})));
  auto pins =
      client->wait_for(stop.get_token(), soon(), [](const FirmataMessage& m) { return m.sysex; });
  ASSERT_TRUE(pins) << pins.error().message();
  EXPECT_EQ(pins->command, 0x6C);
}

// A board that stopped reading, on a port opened as discovery opens boards:
// the write that cannot finish fails within its time limit, and the link is
// down for every later write.
TEST(FirmataClientOnAPort, WriteToABoardThatStoppedReadingEndsInBoundedTime) {
  testing::PtyPair board;  // nobody reads the board's side
  auto port = default_peripheral_discovery_options().open_port(board.slave());
  ASSERT_TRUE(port) << port.error().message();
  std::stop_source stop;
  FirmataClient client(*port);
  client.start(stop.get_token());
  const std::string data(kFirmataMaxSysexData - 1, 'x');
  // write_sysex adds 0xF0, the command byte and 0xF7 to the data, hence the 3; the time allowed
  // depends on the message length and the baud rate.
  const auto limit = serial_write_limit(data.size() + 3, kPeripheralBaud).chrono();
  Error err;
  // Early writes succeed while the terminal's buffers still have room, so messages are sent until
  // one fails. That one is timed, with a second of slack for a busy machine.
  for (int n = 0; n < 10000 && !err; ++n) {
    const auto began = std::chrono::steady_clock::now();
    err = client.write_sysex(0x71, data);
    if (err) {
      EXPECT_LT(std::chrono::steady_clock::now() - began, limit + std::chrono::seconds(1));
    }
  }
  ASSERT_TRUE(err) << "the port never filled up";
  EXPECT_NE(err.message().find("timed out after"), std::string::npos) << err.message();
  // A single byte is refused too, with the first failure quoted: the client does not try the port
  // again.
  EXPECT_EQ(client.write(bytes({0xF9})).message(),
            "Firmata connection unavailable: " + err.message());
  stop.request_stop();
  (*port)->close().ignore();  // only releases the pty
}

}  // namespace
}  // namespace trundled
