#include "rover/trundled/platform/websocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "rover/trundled/base/queue.h"
#include "tests/support/loopback.h"
#include "tests/support/raw_ws_server.h"
#include "tests/support/server_frame.h"
#include "tests/support/support.h"
#include "tests/support/ws_inbox.h"
#include "tools/rover-console/console_server.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Handshake;
using testing::handshake_answer;
using testing::listen_on_loopback;
using testing::make_test_cert;
using testing::server_frame;
using testing::SilentListener;
using testing::TempDir;
using testing::TestCert;
using testing::WsInbox;

constexpr Duration kWait = 5s;

std::unique_ptr<WebSocketConnection> must_dial(
    const std::string& url, size_t limit = WebSocketConnection::kDefaultReadLimit) {
  auto conn = WebSocketConnection::dial(url, 5s, limit);
  EXPECT_TRUE(conn) << conn.error().message();
  return conn ? std::move(*conn) : nullptr;
}

// A received message, or "error: <reason>" for a failed read or the end of
// the connection.
std::string shown(const Result<std::string>& m) { return m ? *m : "error: " + m.error().message(); }

std::string next_message(WsInbox& inbox) { return shown(inbox.next()); }

// The next entry a message handler queued, or "nothing" after the wait.
std::string next_queued(BoundedQueue<std::string>& q) {
  return q.pop_for({}, kWait.chrono()).value_or("nothing");
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The test process's own socket connected to `port` on loopback (the
// client's side of a connection it dialled), or -1.
int client_socket_to(int port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      sockaddr_in self{};
      len = sizeof self;
      // Not the server's own end of the same connection.
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 &&
          ntohs(self.sin_port) != port)
        return fd;
    }
  }
  return -1;
}

// A WebSocket server on loopback, in raw bytes: it accepts one client and
// answers its opening handshake, sending `greeting` in the same write, then
// sends and reads only what the test asks. With `receive_buffer` set and no
// reads it is what a server that hangs looks like from the rover.
class RawPeer {
 public:
  explicit RawPeer(Handshake answer = {}, int receive_buffer = 0) : answer_(std::move(answer)) {
    listen_fd_.reset(listen_on_loopback(port_, receive_buffer));
    server_ = std::thread([this] { answer_handshake(); });
  }
  int port() const { return port_; }
  ~RawPeer() { join(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/rover"; }

  void send(std::string_view bytes) {
    join();
    EXPECT_EQ(::write(conn_fd_.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  // The client's next frame as "<opcode> <unmasked payload>", or "nothing".
  std::string next_frame() {
    join();
    std::string header = take(2);
    if (header.size() < 2 || (header[1] & 0x7F) >= 126) return "nothing";
    const std::string mask = take(4);
    std::string payload = take(static_cast<size_t>(header[1] & 0x7F));
    if (mask.size() < 4) return "nothing";
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
    return std::to_string(header[0] & 0x0F) + " " + payload;
  }

  // Sends `bytes` unless the client's side is gone (no SIGPIPE): false then.
  bool try_send(std::string_view bytes) {
    join();
    return ::send(conn_fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // How the client's side ends after what was read so far: "end of stream"
  // (an orderly half-close or close), "reset", or "nothing" within the wait.
  std::string stream_end() {
    join();
    const auto deadline = Clock::now() + kWait.chrono();
    while (Clock::now() < deadline) {
      pollfd p{conn_fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      const ssize_t r = ::read(conn_fd_.get(), buf, sizeof buf);
      if (r == 0) return "end of stream";
      if (r < 0) return errno == ECONNRESET ? "reset" : errno_text(errno);
    }
    return "nothing";
  }

  // Pongs that arrive until the one that answers `last`, with the client's
  // other frames skipped; -1 when `last` is never answered.
  int pongs_until(const std::string& last) {
    for (int pongs = 0;;) {
      const std::string frame = next_frame();
      if (frame == "nothing") return -1;
      if (frame.rfind("10 ", 0) != 0) continue;
      ++pongs;
      if (frame == "10 " + last) return pongs;
    }
  }

 private:
  void join() {
    if (server_.joinable()) server_.join();
  }

  // `n` bytes from the client, fewer when it stays silent for the wait.
  std::string take(size_t n) {
    std::string got;
    const auto deadline = Clock::now() + kWait.chrono();
    while (got.size() < n && Clock::now() < deadline) {
      pollfd p{conn_fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      ssize_t r = ::read(conn_fd_.get(), buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  void answer_handshake() {
    conn_fd_.reset(accept(listen_fd_.get(), nullptr, nullptr));
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn_fd_.get(), buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string reply = handshake_answer(request, answer_);
    EXPECT_EQ(::write(conn_fd_.get(), reply.data(), reply.size()),
              static_cast<ssize_t>(reply.size()));
  }

  Handshake answer_;
  UniqueFd listen_fd_;
  UniqueFd conn_fd_;
  int port_ = 0;
  std::thread server_;
};

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ConsoleServer::start({});
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }

  // Dials /rover and returns the client with the server's id for it.
  std::pair<std::unique_ptr<WebSocketConnection>, int> connect(
      size_t limit = WebSocketConnection::kDefaultReadLimit) {
    auto client = must_dial(server_->url(), limit);
    auto id = server_->wait_connection(ConsoleServer::kControlPath, kWait, last_id_);
    EXPECT_TRUE(id);
    last_id_ = id.value_or(last_id_);
    return {std::move(client), last_id_};
  }

  std::unique_ptr<ConsoleServer> server_;
  int last_id_ = 0;
};

TEST_F(WebSocketTest, MessagesTravelBothWays) {
  auto [client, id] = connect();
  ASSERT_TRUE(client);
  WsInbox inbox(*client);
  ASSERT_FALSE(client->send_text(R"({"type":"hello"})"));
  auto got = server_->wait_message(kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, "/rover");
  EXPECT_EQ(got->data, R"({"type":"hello"})");
  EXPECT_FALSE(got->binary);

  ASSERT_FALSE(server_->send_text(id, R"({"type":"drive","id":"1"})"));
  EXPECT_EQ(next_message(inbox), R"({"type":"drive","id":"1"})");
}

TEST_F(WebSocketTest, MessagesWaitInOrderForTheHandler) {
  auto [client, id] = connect();
  ASSERT_TRUE(client);
  // More messages than the connection holds before the handler is there:
  // the rest wait on the socket.
  for (int i = 1; i <= 6; ++i) ASSERT_FALSE(server_->send_text(id, "m" + std::to_string(i)));
  std::this_thread::sleep_for(200ms);
  WsInbox inbox(*client);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(next_message(inbox), "m" + std::to_string(i));
  // Reading goes on afterwards, pongs included.
  EXPECT_FALSE(testing::ping(*client, kWait));
  ASSERT_FALSE(server_->send_text(id, "later"));
  EXPECT_EQ(next_message(inbox), "later");
}

TEST_F(WebSocketTest, ConcurrentWritersSendWholeMessages) {
  auto [client, id] = connect();
  ASSERT_TRUE(client);
  WsInbox inbox(*client);  // reads the pongs
  constexpr int kThreads = 4, kEach = 40;
  WebSocketConnection* conn = client.get();
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Large enough to need several socket writes each.
        std::string body(20000 + 997 * i, static_cast<char>('a' + t));
        EXPECT_FALSE(conn->send_text(fmt::format("{}:{}:{}", t, i, body)));
        // The pong follows the message out: the backlog stays small.
        EXPECT_FALSE(testing::ping(*conn, kWait));
      }
    });
  }
  for (auto& w : writers) w.join();

  std::map<int, int> next;  // writer -> next sequence number expected
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto got = server_->wait_message(kWait);
    ASSERT_TRUE(got) << "after " << n << " messages";
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(got->data.c_str(), "%d:%d:", &t, &i), 2);
    std::string body = got->data.substr(got->data.find(':', got->data.find(':') + 1) + 1);
    EXPECT_EQ(body, std::string(20000 + 997 * i, static_cast<char>('a' + t)));
    EXPECT_EQ(i, next[t]++) << "writer " << t << " out of order";
  }
}

TEST_F(WebSocketTest, HandlerTakesEveryMessageAndTheEndOnce) {
  auto [client, id] = connect();
  ASSERT_TRUE(client);
  // Three arrive before the handler: two held by the connection, one on the
  // socket.
  for (int i = 1; i <= 3; ++i) ASSERT_FALSE(server_->send_text(id, "m" + std::to_string(i)));
  std::this_thread::sleep_for(100ms);

  BoundedQueue<std::string> seen(16);
  WebSocketConnection* conn = client.get();
  client->deliver_to([&seen, conn](Result<std::string> m) {
    // Sending from the handler queues and returns at once.
    if (m) {
      EXPECT_FALSE(conn->send_text("echo " + *m));
    }
    seen.try_push(shown(m));
  });
  ASSERT_FALSE(server_->send_text(id, "m4"));
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(next_queued(seen), "m" + std::to_string(i));
  for (int i = 1; i <= 4; ++i) {
    auto echo = server_->wait_message(kWait);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->data, "echo m" + std::to_string(i));
  }

  ASSERT_FALSE(server_->close(id, 1001, "going away"));
  EXPECT_EQ(next_queued(seen),
            "error: websocket closed by peer: status 1001, reason \"going away\"");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen.size(), 0u);
  // Once the answer to the server's close is out, nothing more is taken.
  ASSERT_TRUE(server_->wait_closed(id, kWait));
  EXPECT_TRUE(client->send_text("after the end"));
  client.reset();  // before `seen`, which its handler uses
}

TEST_F(WebSocketTest, HandlerSetAfterTheEndStillHearsOfIt) {
  auto [client, id] = connect();
  ASSERT_TRUE(client);
  ASSERT_FALSE(server_->send_text(id, "last words"));
  ASSERT_FALSE(server_->close(id, 1000, "bye"));
  std::this_thread::sleep_for(100ms);
  BoundedQueue<std::string> seen(4);
  client->deliver_to([&seen](Result<std::string> m) { seen.try_push(shown(m)); });
  EXPECT_EQ(next_queued(seen), "last words");
  EXPECT_EQ(next_queued(seen), "error: websocket closed by peer: status 1000, reason \"bye\"");
  client.reset();  // before `seen`, which its handler uses
}

// A descriptor of the caller's wakes the I/O thread while it is waited on,
// and stays the caller's: open after the wait's cancellation and after the
// connection's end.
TEST_F(WebSocketTest, WatchedDescriptorWakesTheIOThreadAndStaysTheCallers) {
  auto [client, id] = connect();
  ASSERT_TRUE(client);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  BoundedQueue<std::string> seen(8);
  WebSocketConnection* conn = client.get();
  auto wait = [&] {
    conn->post([&] {
      conn->when_readable(fds[0], [&](const Error& err) {
        seen.try_push(err ? "error: " + err.message() : "ready");
      });
    });
  };

  wait();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen.size(), 0u);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(next_queued(seen), "ready");
  wait();  // the byte is still unread: ready at once
  EXPECT_EQ(next_queued(seen), "ready");

  char byte;
  ASSERT_EQ(::read(fds[0], &byte, 1), 1);
  wait();
  conn->post([&] { conn->unwatch(fds[0]); });
  EXPECT_EQ(next_queued(seen), "error: watch cancelled");

  wait();
  std::this_thread::sleep_for(50ms);
  client.reset();  // a wait still pending ends unheard
  EXPECT_EQ(seen.size(), 0u);
  EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
  ASSERT_EQ(::write(fds[1], "y", 1), 1);
  EXPECT_EQ(::read(fds[0], &byte, 1), 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(WebSocketBacklog, APeerThatStopsReadingEndsTheConnection) {
  RawPeer peer({}, 4096);
  BoundedQueue<std::string> ends(2);  // outlives the connection, whose end reaches it
  auto conn = must_dial(peer.url());
  ASSERT_TRUE(conn);
  conn->deliver_to([&ends](Result<std::string> m) {
    if (!m) ends.try_push(shown(m));
  });
  // The socket buffers fill first; then the queue grows to its limit.
  const std::string chunk(64 * 1024, 'x');
  Error refused;
  for (int i = 0; i < 1000 && !refused; ++i) refused = conn->send_text(chunk);
  EXPECT_EQ(refused.message(), "websocket send backlog exceeds 1048576 bytes");
  EXPECT_EQ(next_queued(ends), "error: websocket send backlog exceeds 1048576 bytes");
  EXPECT_TRUE(conn->send_text("x"));
}

// The server's frames as they may come: the first in the same packet as the
// handshake's answer, a message in fragments with a ping between them; a
// frame that breaks the protocol ends the connection with the reason sent.
TEST(WebSocketFrames, ArriveHoweverTheServerSendsThem) {
  RawPeer peer({.greeting = server_frame(0x81, "first")});
  auto conn = must_dial(peer.url());
  ASSERT_TRUE(conn);
  WsInbox inbox(*conn);
  EXPECT_EQ(next_message(inbox), "first");

  peer.send(server_frame(0x01, "hel") + server_frame(0x89, "are you there") +
            server_frame(0x80, "lo"));
  EXPECT_EQ(next_message(inbox), "hello");
  EXPECT_EQ(peer.next_frame(), "10 are you there");  // the pong

  ASSERT_FALSE(conn->send_text("from the rover"));
  EXPECT_EQ(peer.next_frame(), "1 from the rover");

  peer.send(std::string("\201\201abcdx", 7));  // masked, as only clients may
  EXPECT_EQ(next_message(inbox), "error: websocket read: the WebSocket frame was masked");
  EXPECT_EQ(peer.next_frame(), "8 \x03\xea");  // close, 1002: protocol error
}

// Small messages go out at once, not after the server's delayed ACK of the
// one before: both the plain and the TLS client turn Nagle's algorithm off.
TEST(WebSocketSockets, SendSmallMessagesWithoutDelay) {
  TempDir dir;
  const TestCert cert = make_test_cert(dir, "local", "IP:127.0.0.1");
  ScopedEnv trust("SSL_CERT_FILE", cert.cert);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    ConsoleServer::Options options;
    if (tls) {
      options.cert_file = cert.cert;
      options.key_file = cert.key;
    }
    auto server = ConsoleServer::start(options);
    ASSERT_TRUE(server) << server.error().message();
    auto conn =
        must_dial(fmt::format("{}://127.0.0.1:{}/rover", tls ? "wss" : "ws", (*server)->port()));
    ASSERT_TRUE(conn);
    const int fd = client_socket_to((*server)->port());
    ASSERT_NE(fd, -1);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
  }
}

// A server that stops reading and floods pings: a pong waiting to go out is
// replaced by the answer to the newest ping, so the client's queue stays one
// frame long however many pings come, and the latest ping is answered.
TEST(WebSocketFrames, APingFloodQueuesOnePongAtMost) {
  RawPeer peer({}, 4096);
  auto conn = must_dial(peer.url());
  ASSERT_TRUE(conn);
  // The client's send buffer kept small, so that what the sockets hold is
  // far less than the flood.
  const int fd = client_socket_to(peer.port());
  ASSERT_NE(fd, -1);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  BoundedQueue<std::string> ends(2);
  conn->deliver_to([&ends](Result<std::string> m) { ends.try_push(shown(m)); });

  constexpr int kPings = 20000;
  std::string flood;
  for (int i = 1; i <= kPings; ++i) flood += server_frame(0x89, std::to_string(i));
  peer.send(flood);
  const int pongs = peer.pongs_until(std::to_string(kPings));
  EXPECT_GT(pongs, 0) << "the latest ping was never answered";
  EXPECT_LT(pongs, kPings / 4);
  EXPECT_EQ(ends.size(), 0u);  // the connection lives on
  conn.reset();                // before `ends`, which its handler uses
}

// Messages accepted before the server's close frame, or before a frame that
// breaks the protocol, go out before the client's close frame: whether a
// handler takes them as they come, or they came with the handshake's answer,
// before the handler was installed, or the handler hands them to another
// thread, which replies.
TEST(WebSocketFrames, MessagesAcceptedBeforeTheEndGoOutBeforeTheClose) {
  const struct {
    const char* what;
    std::string after;  // what follows the command in the same segment
    std::string close;  // the client's close frame, as next_frame shows it
  } cases[] = {
      {"the server's close", server_frame(0x88, "\x03\xe9going away"), "8 \x03\xe9"},
      {"a masked frame", std::string("\201\201abcdx", 7), "8 \x03\xea"},
  };
  enum Taker { kHandler, kLateHandler, kOtherThread };
  for (const auto& c : cases) {
    for (const Taker taker : {kHandler, kLateHandler, kOtherThread}) {
      SCOPED_TRACE(fmt::format("{}, taken by {}", c.what,
                               taker == kHandler       ? "a handler"
                               : taker == kLateHandler ? "a handler installed after them"
                                                       : "another thread"));
      const std::string bytes = server_frame(0x81, "drive") + c.after;
      RawPeer peer({.greeting = taker == kLateHandler ? bytes : ""});
      auto conn = must_dial(peer.url());
      ASSERT_TRUE(conn);
      WebSocketConnection* link = conn.get();
      std::thread reader;
      auto handed = std::make_shared<BoundedQueue<Result<std::string>>>(8);
      if (taker == kOtherThread) {
        link->deliver_to([handed](Result<std::string> m) { handed->try_push(std::move(m)); });
        reader = std::thread([link, handed] {
          for (auto m = handed->pop({}); m && *m; m = handed->pop({})) {
            std::this_thread::sleep_for(50ms);       // the end has come meanwhile
            link->send_text("ack " + **m).ignore();  // the end is checked on the wire
          }
        });
      } else {
        if (taker == kLateHandler) std::this_thread::sleep_for(100ms);
        link->deliver_to([link](Result<std::string> m) {
          if (m) link->send_text("ack " + *m).ignore();  // the end is checked on the wire
        });
      }
      if (taker != kLateHandler) peer.send(bytes);
      EXPECT_EQ(peer.next_frame(), "1 ack drive");
      EXPECT_EQ(peer.next_frame(), c.close);
      // The client then half-closes: the server reads the end of the stream.
      EXPECT_EQ(peer.stream_end(), "end of stream");
      EXPECT_FALSE(conn->close(1000, "", kWait)) << "waits for the answer under way";
      if (reader.joinable()) reader.join();
    }
  }
}

// The client's own close: it waits for the server's close frame, whatever
// comes before it (the rest of a message cut inside a character included),
// then half-closes and reads to the server's end, so that bytes the server
// sends after its close frame never meet a reset.
TEST(WebSocketFrames, OurCloseEndsInAnOrderlyTeardown) {
  RawPeer peer({.greeting = server_frame(0x01, "caf\xc3")});  // é cut after its first byte
  auto conn = must_dial(peer.url());
  ASSERT_TRUE(conn);
  Error closed;
  std::thread closer([&] { closed = conn->close(1000, "done", kWait); });
  EXPECT_EQ(peer.next_frame(),
            "8 \x03\xe8"
            "done");
  peer.send(server_frame(0x80, "\xa9 and the rest") + server_frame(0x88, "\x03\xe8"));
  // Bytes the server still sends after the close exchange are read until it
  // ends the stream, not met with a reset.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(peer.try_send(server_frame(0x89, "late"))) << errno_text(errno);
  }
  EXPECT_EQ(peer.stream_end(), "end of stream");
  closer.join();
  EXPECT_FALSE(closed) << closed.message();
}

// A 101 answer the client cannot speak: an extension or a subprotocol it
// never offered, or an HTTP version other than 1.1.
TEST(WebSocketDial, RefusesAnUpgradeItDidNotAskFor) {
  const struct {
    Handshake answer;
    std::string error;
  } cases[] = {
      {{.extra_headers = "Sec-WebSocket-Extensions: permessage-deflate\r\n"},
       "handshake: server selected extension \"permessage-deflate\", none was offered"},
      {{.extra_headers = "Sec-WebSocket-Protocol: chat\r\n"},
       "handshake: server selected subprotocol \"chat\", none was offered"},
      {{.version = "HTTP/1.0"}, "handshake: server answered HTTP/1.0, not HTTP/1.1"},
  };
  for (const auto& c : cases) {
    RawPeer peer(c.answer);
    auto conn = WebSocketConnection::dial(peer.url(), kWait);
    ASSERT_FALSE(conn) << c.error;
    EXPECT_EQ(conn.error().message(), "dial " + peer.url() + ": " + c.error);
  }
}

TEST_F(WebSocketTest, MessageOverReadLimitEndsTheConnection) {
  auto [client, id] = connect(32768);
  ASSERT_TRUE(client);
  WsInbox inbox(*client);
  ASSERT_FALSE(server_->send_text(id, std::string(32768, 'x')));
  EXPECT_EQ(next_message(inbox), std::string(32768, 'x'));

  ASSERT_FALSE(server_->send_text(id, std::string(40000, 'y')));
  EXPECT_EQ(next_message(inbox), "error: websocket message exceeds 32768 bytes");
  auto closed = server_->wait_closed(id, kWait);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1009);  // message too big
  // Once the answer is out, nothing more is taken.
  EXPECT_TRUE(client->send_text("after"));
}

TEST_F(WebSocketTest, DropEndsTheConnectionAtOnce) {
  auto [client, id] = connect();
  ASSERT_TRUE(client);
  WsInbox inbox(*client);
  std::thread dropper([conn = client.get()] {
    std::this_thread::sleep_for(50ms);
    conn->drop();
  });
  auto start = Clock::now();
  EXPECT_EQ(next_message(inbox), "error: websocket dropped");
  dropper.join();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(client->send_text("x"));
  auto closed = server_->wait_closed(id, kWait);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 0);  // no closing handshake
}

TEST_F(WebSocketTest, PingNeedsItsPong) {
  auto [client, id] = connect();
  ASSERT_TRUE(client);
  WsInbox inbox(*client);  // reads the pongs
  EXPECT_FALSE(testing::ping(*client, 1s));

  server_->answer_pings(false);
  auto start = Clock::now();
  Error unanswered = testing::ping(*client, 200ms);
  auto took = Clock::now() - start;
  EXPECT_EQ(unanswered.message(), "ping timeout");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1s);
  // The server keeps reading and writing messages while it ignores pings.
  ASSERT_FALSE(client->send_text("while deaf"));
  auto got = server_->wait_message(kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "while deaf");

  server_->answer_pings(true);
  EXPECT_FALSE(testing::ping(*client, 1s));
}

TEST_F(WebSocketTest, CloseCodesReachTheOtherSide) {
  {
    auto [client, id] = connect();
    ASSERT_TRUE(client);
    WsInbox inbox(*client);
    EXPECT_FALSE(client->close(1011, "closed"));
    auto closed = server_->wait_closed(id, kWait);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1011);
    EXPECT_EQ(closed->reason, "closed");
    EXPECT_EQ(next_message(inbox), "error: websocket closed");
    EXPECT_TRUE(client->send_text("late"));
    EXPECT_FALSE(client->close(1000, "again"));  // already closed: nothing to do
  }
  {
    auto [client, id] = connect();
    ASSERT_TRUE(client);
    WsInbox inbox(*client);
    ASSERT_FALSE(server_->close(id, 1001, "going away"));
    EXPECT_EQ(next_message(inbox),
              "error: websocket closed by peer: status 1001, reason \"going away\"");
  }
}

TEST_F(WebSocketTest, DialFailuresNameTheUrlWithoutUserInfo) {
  SilentListener gone;
  const int closed_port = gone.port();
  gone.close_now();
  const std::string base = fmt::format("127.0.0.1:{}", server_->port());
  struct Case {
    std::string url;
    std::string error;  // expected start of the error text
  };
  const Case cases[] = {
      {fmt::format("ws://127.0.0.1:{}/rover", closed_port),
       fmt::format("dial ws://127.0.0.1:{}/rover: connect: connection refused", closed_port)},
      {fmt::format("ws://pilot:secret@127.0.0.1:{}/rover", closed_port),
       fmt::format("dial ws://127.0.0.1:{}/rover: connect: connection refused", closed_port)},
      {"ws://pilot:secret@" + base + "/elsewhere",
       "dial ws://" + base + "/elsewhere: handshake: server answered HTTP 404"},
      {"http://" + base + "/rover", "dial http://" + base + "/rover: unsupported scheme \"http\""},
      {"ws://pilot:secret@%zz/rover", "dial: invalid URL"},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    auto conn = WebSocketConnection::dial(c.url, 5s);
    ASSERT_FALSE(conn) << c.url;
    const std::string& text = conn.error().message();
    EXPECT_EQ(text.substr(0, c.error.size()), c.error) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("pilot"), std::string::npos) << text;
    EXPECT_LT(Clock::now() - start, 1s) << c.url;
  }
  auto ok = must_dial("ws://pilot:secret@" + base + "/rover?rover=1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->url(), "ws://" + base + "/rover?rover=1");
}

TEST(WebSocketDial, UnansweredHandshakeHitsTheLimitOrTheStop) {
  SilentListener silent;
  const std::string url = fmt::format("ws://127.0.0.1:{}/rover", silent.port());

  auto start = Clock::now();
  auto timed_out = WebSocketConnection::dial(url, 200ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "dial " + url + ": timed out after 200ms");
  EXPECT_TRUE(timed_out.error().is(deadline_error()));
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  start = Clock::now();
  auto cancelled = WebSocketConnection::dial(url, 10s, 32768, stop.get_token());
  stopper.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "dial " + url + ": cancelled");
  EXPECT_TRUE(cancelled.error().is(canceled_error()));
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(WebSocketTls, VerifiesTheChainAndTheServerName) {
  TempDir dir;
  const TestCert local = make_test_cert(dir, "local", "IP:127.0.0.1,DNS:localhost");
  const TestCert other = make_test_cert(dir, "other", "DNS:other.example");
  struct Case {
    const TestCert* served;
    bool trusted;
    std::string host;
    std::string error;  // empty: the dial succeeds
  };
  const Case cases[] = {
      {&local, false, "127.0.0.1", "certificate verify failed: self-signed certificate"},
      {&local, true, "127.0.0.1", ""},
      {&local, true, "localhost", ""},
      {&other, true, "127.0.0.1", "certificate verify failed: IP address mismatch"},
      {&other, true, "localhost", "certificate verify failed: hostname mismatch"},
  };
  for (const auto& c : cases) {
    ConsoleServer::Options options;
    options.cert_file = c.served->cert;
    options.key_file = c.served->key;
    auto server = ConsoleServer::start(options);
    ASSERT_TRUE(server) << server.error().message();
    const std::string url = fmt::format("wss://{}:{}/rover", c.host, (*server)->port());
    // Trust comes from the environment, read afresh at every dial.
    ScopedEnv trust("SSL_CERT_FILE", c.trusted ? c.served->cert : dir.file("none.pem"));
    ScopedEnv no_dir("SSL_CERT_DIR", dir.path());
    auto conn = WebSocketConnection::dial(url, 5s);
    if (!c.error.empty()) {
      ASSERT_FALSE(conn) << url;
      EXPECT_EQ(conn.error().message(), "dial " + url + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(conn) << url << ": " << conn.error().message();
    WsInbox inbox(**conn);
    ASSERT_FALSE((*conn)->send_text("over tls"));
    auto got = (*server)->wait_message(kWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "over tls");
    auto id = (*server)->wait_connection(ConsoleServer::kControlPath, kWait);
    ASSERT_TRUE(id);
    ASSERT_FALSE((*server)->send_text(*id, "back"));
    EXPECT_EQ(next_message(inbox), "back");
  }
}

}  // namespace
}  // namespace trundled
