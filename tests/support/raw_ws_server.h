#pragma once
// A WebSocket server on loopback that speaks raw bytes, for tests that play a
// server breaking the rules against a real client. It accepts the client's
// connections one after another (a client that dials again after each end is
// met by the next `accept`), answers each opening handshake as the test says
// (rightly or in one of the wrong ways), and from then on sends exactly the
// bytes the test gives it, whole or a few at a time, and reads the client's
// frames only when the test asks, unmasked. It tells an orderly end of the
// client's side (end of stream) from a reset.
//
// Connections to other paths than the one under test (another channel of the
// same client) are relayed byte for byte to `relay_port` when one is given,
// and answered 404 otherwise.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "rover/trundled/base/unique_fd.h"

namespace trundled::testing {

// How the server answers an opening handshake.
struct Handshake {
  std::string version = "HTTP/1.1";  // of the status line
  bool right_accept = true;          // false: the accept key of another request's key
  std::string extra_headers;         // more header lines, each ending in "\r\n"
  std::string greeting;              // bytes sent in the same write as the answer
};

// The server's whole answer to the opening request `request`, as `answer`
// says: the status line, the headers with the accept key, and the greeting.
std::string handshake_answer(const std::string& request, const Handshake& answer);

// A frame from the client, its payload unmasked.
struct ClientFrame {
  uint8_t opcode = 0;
  bool fin = false;
  bool masked = false;
  std::string payload;
  // The code of a close frame, 0 when it carries none.
  uint16_t close_code() const;
};

// What one read of the client gave.
struct ClientRead {
  enum Kind {
    kFrame,    // `frame` holds the next frame
    kEnd,      // the client ended its side (end of stream)
    kReset,    // the connection was reset
    kSilence,  // nothing within the wait
  } kind = kSilence;
  ClientFrame frame;
  // "text <payload>", "binary <n> bytes", "ping <payload>", "pong <payload>",
  // "close <code>", "eof", "reset" or "silence" (a frame the client did not
  // mask or did not finish is marked so).
  std::string describe() const;
};

class RawWsConnection {
 public:
  RawWsConnection(UniqueFd fd, std::string request)
      : fd_(std::move(fd)), request_(std::move(request)) {}

  // Sends `bytes` in one write; false when the connection took them not all
  // within `limit` (it ended, or the client stopped reading).
  bool send(std::string_view bytes,
            std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Sends `bytes` in writes of `piece` bytes, `pause` apart.
  bool send_split(std::string_view bytes, std::size_t piece, std::chrono::milliseconds pause);
  // The client's next frame, or how its side ended, waiting up to `limit`.
  // Nothing is read from the client between calls.
  ClientRead next(std::chrono::milliseconds limit);
  // The next read that `wanted` keeps (the frames it does not are dropped),
  // or silence when none came within `limit` in all.
  ClientRead next_where(const std::function<bool(const ClientRead&)>& wanted,
                        std::chrono::milliseconds limit);
  // Closes the connection at once, both ways.
  void close() { fd_.reset(); }
  // The client's opening request.
  const std::string& request() const { return request_; }

 private:
  UniqueFd fd_;
  std::string request_;
  std::string received_;  // read from the client, not yet taken as frames
};

class RawWsServer {
 public:
  struct Options {
    std::string path = "/rover";  // the path whose connections the test plays
    uint16_t relay_port = 0;      // where connections to other paths go
  };
  explicit RawWsServer(Options options);
  ~RawWsServer();
  RawWsServer(const RawWsServer&) = delete;
  RawWsServer& operator=(const RawWsServer&) = delete;

  uint16_t port() const { return port_; }
  // ws://127.0.0.1:<port><path>
  std::string url() const;
  // The next connection to the path, its handshake answered as `answer`;
  // null when none came within `limit`.
  std::unique_ptr<RawWsConnection> accept(const Handshake& answer, std::chrono::milliseconds limit);

 private:
  void run();
  void relay(UniqueFd client, std::string request);

  Options options_;
  UniqueFd listen_fd_;
  uint16_t port_ = 0;
  UniqueFd stop_read_, stop_write_;  // closing the write end stops every thread
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<std::pair<UniqueFd, std::string>> waiting_;  // connections and their requests
  std::vector<std::thread> relays_;                       // guarded by mu_
  std::thread acceptor_;
};

}  // namespace trundled::testing
