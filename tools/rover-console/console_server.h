#pragma once
// A small WebSocket control server on loopback: the peer of the rover's
// control ("/rover") and management ("/rover/management") connections. Used
// by the rover-console program and, in-process, by tests. With `page` set it
// also serves the operator console: the page at "/" and a browser WebSocket
// at "/console" that relays to and from the rover's two channels (see
// page/console.js for its messages). Any other path is answered with HTTP 404.
//
// All network work runs on one thread that the server owns; the methods below
// are safe to call from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"

namespace trundled {

class ConsoleServer {
 public:
  static constexpr std::string_view kControlPath = "/rover";
  static constexpr std::string_view kManagementPath = "/rover/management";
  static constexpr std::string_view kBrowserPath = "/console";

  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;      // 0 picks a free port
    std::string cert_file;  // PEM; with key_file, the server speaks wss
    std::string key_file;
    // The largest inbound message accepted. The largest a rover sends is its
    // management hello (configuration, schema and media profiles, some tens
    // of KB); 1 MiB also matches what the daemon reads on its management
    // channel, so that a browser's config.set is bounded the same way.
    std::size_t max_message = 1 << 20;
    // When set, every request (the page, its assets, the relay and both
    // rover paths) must carry it: as "token=<token>" in the query, or as the
    // cookie that the page's answer sets. Letters, digits and "-._~" only.
    std::string token;
    // Serve the console page and relay browsers (only from the page's own
    // origin) to the rovers.
    bool page = false;
    // Answer the management path with HTTP 403, as a server without a
    // management endpoint would: rovers then keep only their control channel.
    bool refuse_management = false;
  };

  // One message received from a rover.
  struct Message {
    int connection = 0;
    std::string path;
    std::string data;
    bool binary = false;
  };

  // How a connection ended.
  struct Closed {
    uint16_t code = 0;   // the peer's close code; 0 when the socket just went away
    std::string reason;  // the peer's close reason
    std::string error;   // the read error that ended the connection
  };

  static Result<std::unique_ptr<ConsoleServer>> start(const Options& options);
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;
  // Drops every connection and stops the server thread.
  ~ConsoleServer();

  // Whether `host` (an address as for Options::host) is a loopback one.
  static bool loopback(std::string_view host);
  // 32 bytes from the system's secure random source, in hexadecimal.
  static Result<std::string> new_token();

  uint16_t port() const;
  // "ws://127.0.0.1:<port><path>" (wss with a certificate).
  std::string url(std::string_view path = kControlPath) const;

  // Receives every message from a rover instead of the queue behind wait_message(). Runs
  // on the server thread; set it before rovers connect.
  void on_message(std::function<void(const Message&)> handler);
  // Also on the server thread: a connection opened (`opened`) or ended.
  void on_connection(
      std::function<void(int connection, const std::string& path, bool opened)> handler);

  // Told what the operator should know about the rovers (a second rover on
  // a path, the current one changing); also sent to every browser. On the
  // server thread.
  void on_notice(std::function<void(const std::string& text)> handler);

  // Told of every request answered with an error status (404, 401, 403),
  // with its path (never its query, which may hold the token). On the
  // server thread.
  void on_refused(std::function<void(int status, const std::string& path)> handler);

  // The first connection on `path` with an id above `after`, waiting up to
  // `timeout` for it to open.
  std::optional<int> wait_connection(std::string_view path, Duration timeout, int after = 0);
  // The newest connection on `path` that is still open.
  std::optional<int> latest_connection(std::string_view path) const;
  // The connection on `path` that commands go to: the oldest one still open,
  // so that a rover connecting while another is connected does not take its
  // commands.
  std::optional<int> current_connection(std::string_view path) const;

  // The oldest message not yet taken, optionally only from one path, waiting
  // up to `timeout`.
  std::optional<Message> wait_message(Duration timeout);
  std::optional<Message> wait_message(std::string_view path, Duration timeout);

  // Sends a text message and waits until it is written.
  Error send_text(int connection, std::string text);
  // Sends the messages in order as one piece: the socket is corked while
  // their frames are written, so that a short run of them leaves in one TCP
  // segment (as a busy server's commands may reach a rover). Waits until all
  // are written; the first error, if any.
  Error send_texts_together(int connection, std::vector<std::string> texts);
  // Closing handshake with the code and reason; waits for it to finish.
  Error close(int connection, uint16_t code, std::string reason);
  // Closes the socket without a handshake.
  void drop(int connection);
  // How the connection ended, waiting up to `timeout` for it to end.
  std::optional<Closed> wait_closed(int connection, Duration timeout);

  // With false, the server stops answering pings (the pongs it would send are
  // swallowed) while it goes on reading and writing messages.
  void answer_pings(bool answer);
  // With false, the server stops reading from every connection, as a server
  // that hangs would: what rovers send (their close frames too) stays in the
  // network buffers and their pings go unanswered.
  void read_messages(bool read);

  struct State;

 private:
  explicit ConsoleServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace trundled
