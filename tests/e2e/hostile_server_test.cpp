// A control server that frames its messages in every way a server may, and
// breaks the protocol in the ways a server can, played in raw bytes against
// the real program. Each row says what the daemon does: acknowledges the
// command (and drives the robot), closes with the code that says why (1002
// for a broken frame, 1007 for text that is not UTF-8, 1009 for a message
// over its limit), refuses a handshake it did not ask for, or closes after
// the server's close or on SIGTERM, what it had accepted first. Whichever way
// a connection ends, the daemon's side ends in order (a half-close after its
// close frame): the server reads the end of the stream, never a reset.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "tests/e2e/rover_fixture.h"
#include "tests/support/raw_ws_server.h"
#include "tests/support/server_frame.h"

namespace trundled {
namespace {

using Steady = std::chrono::steady_clock;
using testing::ClientRead;
using testing::Handshake;
using testing::RawWsConnection;
using testing::RawWsServer;
using testing::server_frame;

// A drive command and its acknowledgement as the server reads it.
const std::string kDrive =
    R"({"type":"driveDirect","id":"x","driveDirect":{"left":100,"right":100}})";
const std::string kAck = R"(text {"type":"ack","id":"x","status":"ok"})";
// The drive command with a member the daemon ignores, `note`, around "é"
// (C3 A9) split between its bytes: the halves before and after the split.
const std::string kBeforeSplit = R"({"type":"driveDirect","id":"x","note":")"
                                 "\xC3";
const std::string kAfterSplit =
    "\xA9"
    R"(","driveDirect":{"left":100,"right":100}})";
// Drive Direct 100/100 as the robot receives it.
const std::string kDrive100 = testing::bytes({145, 0, 100, 0, 100});

// The drive command with `n` blanks after its opening brace.
std::string padded(std::size_t n) { return "{" + std::string(n, ' ') + kDrive.substr(1); }

std::string text(std::string_view payload) { return server_frame(0x81, payload); }

std::string close_frame(uint16_t code, std::string_view reason = "") {
  return server_frame(0x88, std::string{static_cast<char>(code >> 8), static_cast<char>(code)} +
                                std::string(reason));
}

// A text frame with a mask, which no server may send.
std::string masked_text(std::string_view payload) {
  const std::string key = "\x11\x22\x33\x44";
  std::string out = testing::bytes({0x81, 0x80 | static_cast<int>(payload.size())}) + key;
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

// A text frame whose short length comes in the 16-bit form.
std::string long_form_text(std::string_view payload) {
  return testing::bytes({0x81, 126, 0, static_cast<int>(payload.size())}) + std::string(payload);
}

// One row: how the server answers the handshake, what it sends, and what the
// daemon sends back, in order.
struct Row {
  std::string name;
  Handshake answer;
  std::string send;
  std::size_t piece = 0;  // sent in writes of this many bytes, 2 ms apart; 0: in one write
  bool sigterm = false;   // the daemon is told to stop once `send` is out
  // Once the daemon's close frame came, the server sends `after_close`, then
  // its own close frame with the daemon's code unless it closed first.
  std::string after_close;
  bool answer_close = true;
  // What the daemon sends, in order, without the messages it sends of its own
  // accord and its pings: frames as ClientRead::describe() gives them, then
  // "eof" when the connection ended (the daemon's side ended in order, never
  // with a reset). Without "eof" the connection stays open and the next row
  // uses it.
  std::vector<std::string> heard;
  std::string log;  // text daemon.log shows after the row
};

class HostileServer : public RoverOnStandIn {
 protected:
  void SetUp() override {
    RoverOnStandIn::SetUp();
    if (IsSkipped()) return;
    // The management channel goes to the reference server behind it.
    raw_.emplace(RawWsServer::Options{.relay_port = server_->port()});
  }

  // A daemon that dials soon: the daemon pauses 1 s after its first
  // connection ended, 2 s after the second and twice as long after each one
  // more, so a new one is quicker then.
  void ensure_daemon() {
    if (daemon_ && ended_ >= 2) {
      EXPECT_EQ(stop_daemon(), 0) << daemon_log();
      daemon_.reset();
    }
    if (!daemon_) {
      ::unlink(dir_.file("daemon.log").c_str());  // each daemon's log on its own
      start_daemon(robot_.device(), {.url = raw_->url()});
      ended_ = 0;
    }
  }

  // Plays `row` on `link`: what the daemon sent, as the row's `heard` says it.
  std::vector<std::string> play(const Row& row, RawWsConnection& link) {
    if (row.piece == 0)
      link.send(row.send);
    else
      link.send_split(row.send, row.piece, 2ms);
    if (row.sigterm) {
      // Once the daemon has taken in what was sent.
      std::this_thread::sleep_for(100ms);
      ::kill(daemon_->pid(), SIGTERM);
    }
    // The daemon's own messages (hello, sensor messages, the rover's state)
    // and its pings are left out; acknowledgements are kept.
    auto wanted = [](const ClientRead& r) {
      if (r.frame.opcode == 0x9) return false;
      if (r.frame.opcode != 0x1) return true;
      auto message = json_parse(r.frame.payload);
      return !message || !message->is_object() || message->value("type", "") == "ack";
    };
    std::vector<std::string> heard;
    for (;;) {
      const ClientRead read = link.next_where(wanted, 10s);
      heard.push_back(read.describe());
      if (read.kind != ClientRead::kFrame || heard == row.heard) return heard;
      if (read.frame.opcode == 0x8) {
        link.send(row.after_close);
        if (row.answer_close) link.send(close_frame(read.frame.close_code()));
      }
    }
  }

  std::optional<RawWsServer> raw_;
  int ended_ = 0;  // connections of the running daemon that ended
};

TEST_F(HostileServer, EveryFramingAndEveryBreach) {
  const std::string ping_payload = "are you there";
  const std::vector<std::string> refused = {"eof"};
  const std::string handshake_log = ": handshake: ";
  auto fails = [](int code) {
    return std::vector<std::string>{"close " + std::to_string(code), "eof"};
  };
  const std::vector<Row> rows = {
      // Framings a server may use: the command is acknowledged and driven, and
      // the connection stays open for the next row.
      {.name = "7-bit length", .send = text(kDrive), .heard = {kAck}},
      {.name = "16-bit length", .send = text(padded(100)), .heard = {kAck}},
      {.name = "16-bit length, a byte a write",
       .send = text(padded(100)),
       .piece = 1,
       .heard = {kAck}},
      {.name = "three fragments with a ping between",
       .send = server_frame(0x01, kDrive.substr(0, 20)) + server_frame(0x89, ping_payload) +
               server_frame(0x00, kDrive.substr(20, 20)) + server_frame(0x80, kDrive.substr(40)),
       .heard = {"pong " + ping_payload, kAck}},
      {.name = "UTF-8 split inside a character across fragments",
       .send = server_frame(0x01, kBeforeSplit) + server_frame(0x80, kAfterSplit),
       .heard = {kAck}},
      // Frames no server may send: close 1002.
      {.name = "reserved bit 1 set", .send = server_frame(0xC1, kDrive), .heard = fails(1002)},
      {.name = "reserved bits 2 and 3 set",
       .send = server_frame(0xB1, kDrive),
       .heard = fails(1002)},
      {.name = "reserved data opcode 3", .send = server_frame(0x83, kDrive), .heard = fails(1002)},
      {.name = "reserved control opcode 0xB", .send = server_frame(0x8B, ""), .heard = fails(1002)},
      {.name = "masked frame", .send = masked_text(kDrive), .heard = fails(1002)},
      {.name = "length not in its shortest form",
       .send = long_form_text(kDrive),
       .heard = fails(1002)},
      {.name = "fragmented ping",
       .send = server_frame(0x09, "half") + server_frame(0x80, "half"),
       .heard = fails(1002)},
      {.name = "ping over 125 bytes",
       .send = server_frame(0x89, std::string(126, 'p')),
       .heard = fails(1002)},
      {.name = "continuation with no message started",
       .send = server_frame(0x80, kDrive),
       .heard = fails(1002)},
      {.name = "new text message inside a fragmented one",
       .send = server_frame(0x01, kDrive.substr(0, 20)) + text(kDrive),
       .heard = fails(1002)},
      {.name = "close with a 1-byte payload",
       .send = server_frame(0x88, "\x03"),
       .answer_close = false,
       .heard = fails(1002)},
      {.name = "close code 1005",
       .send = close_frame(1005),
       .answer_close = false,
       .heard = fails(1002)},
      {.name = "close code 999",
       .send = close_frame(999),
       .answer_close = false,
       .heard = fails(1002)},
      // Text that is not UTF-8: close 1007, for a fragment as soon as it
      // arrives (the final fragment is sent only after the daemon's close).
      {.name = "encoded surrogate in a text message",
       .send = text(R"({"type":"driveDirect","id":"x","note":")"
                    "\xED\xA0\x80"
                    R"(","driveDirect":{"left":100,"right":100}})"),
       .heard = fails(1007)},
      {.name = "first fragment no UTF-8 text can start with",
       .send = server_frame(0x01, R"({"type":"driveDirect","id":"x","note":")"
                                  "\xC0\x80"),
       .after_close = server_frame(0x80, R"(","driveDirect":{"left":100,"right":100}})"),
       .heard = fails(1007)},
      // Over the read limit (32768 bytes; a 64-bit length starts above 65535,
      // so no such frame fits under it): close 1009.
      {.name = "64-bit length over the read limit",
       .send = text(padded(70000)),
       .heard = fails(1009)},
      {.name = "fragments over the read limit",
       .send = server_frame(0x01, padded(40000).substr(0, 20001)) +
               server_frame(0x80, padded(40000).substr(20001)),
       .heard = fails(1009)},
      // Answers to the opening handshake the daemon did not ask for: no frame,
      // the connection ends, and it dials again later.
      {.name = "101 selecting permessage-deflate",
       .answer = {.extra_headers = "Sec-WebSocket-Extensions: permessage-deflate\r\n"},
       .heard = refused,
       .log = handshake_log},
      {.name = "101 with a subprotocol",
       .answer = {.extra_headers = "Sec-WebSocket-Protocol: chat\r\n"},
       .heard = refused,
       .log = handshake_log},
      {.name = "HTTP/1.0 101",
       .answer = {.version = "HTTP/1.0"},
       .heard = refused,
       .log = handshake_log},
      {.name = "wrong accept key",
       .answer = {.right_accept = false},
       .heard = refused,
       .log = handshake_log},
      // Closing.
      {.name = "server closes, going away",
       .send = close_frame(1001, "going away"),
       .answer_close = false,
       .heard = {"close 1001", "eof"}},
      // A command, then a close or a broken frame, in the write of the
      // handshake's answer (before the daemon is ready for commands): what it
      // accepted still goes out before its close frame.
      {.name = "command and close in one write",
       .answer = {.greeting = text(kDrive) + close_frame(1000)},
       .answer_close = false,
       .heard = {kAck, "close 1000", "eof"}},
      {.name = "command and a broken frame in one write",
       .answer = {.greeting = text(kDrive) + server_frame(0xC1, kDrive)},
       .heard = {kAck, "close 1002", "eof"}},
      {.name = "SIGTERM while a message split inside a character is half sent",
       .send = server_frame(0x01, kBeforeSplit),
       .sigterm = true,
       .after_close = server_frame(0x80, kAfterSplit),
       .heard = {"close 1000", "eof"}},
  };

  const auto start = Steady::now();
  std::unique_ptr<RawWsConnection> link;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto began = Steady::now();
    if (!link) ensure_daemon();
    const std::size_t log_before = daemon_log().size();
    if (!link) {
      link = raw_->accept(row.answer, 15s);
      ASSERT_TRUE(link) << "the daemon never dialled\n" << daemon_log();
      // On a connection it opened the daemon speaks first; the server waits
      // for its hello unless it sends with its answer.
      const bool opened = row.answer.version == "HTTP/1.1" && row.answer.right_accept &&
                          row.answer.extra_headers.empty();
      if (opened && row.answer.greeting.empty()) {
        const ClientRead hello = link->next_where(
            [](const ClientRead& r) {
              return r.describe().rfind("text {\"type\":\"hello\"", 0) == 0;
            },
            15s);
        ASSERT_EQ(hello.kind, ClientRead::kFrame) << hello.describe() << "\n" << daemon_log();
      }
    }
    const std::vector<std::string> heard = play(row, *link);
    EXPECT_EQ(heard, row.heard) << daemon_log().substr(log_before);
    if (std::count(row.heard.begin(), row.heard.end(), kAck) != 0) {
      EXPECT_TRUE(robot_.arrival(kDrive100, began, 2s)) << "the robot was not driven";
    }
    if (!row.log.empty()) {
      EXPECT_TRUE(eventually(
          [&] { return daemon_log().find(row.log, log_before) != std::string::npos; }, 5s))
          << daemon_log().substr(log_before);
    }
    if (row.sigterm) {
      EXPECT_EQ(daemon_->wait(Duration(20s), {}).exit_code, 0) << daemon_log();
      daemon_.reset();
    }
    // A connection that ended, or went silent, makes way for the next one.
    if (heard.back() == "silence" || heard.back() == "eof" || heard.back() == "reset") {
      link.reset();
      ++ended_;
    }
  }
  std::cout << rows.size() << " rows in " << testing::seconds_since(start) << " s\n";
}

}  // namespace
}  // namespace trundled
