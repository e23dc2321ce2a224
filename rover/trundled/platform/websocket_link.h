#pragma once
// What sits behind WebSocketConnection: one open connection (a link), what a
// dial needs to know, and the entry point of the TLS module.
//
// Secure links live in a separate module, trundled-tls.so, loaded on the first
// wss dial: linking OpenSSL costs about 1.7 MB of resident memory in every
// process, and a rover on a plain ws server never needs it. The module carries
// its own copy of the connection machinery, so no I/O state is shared between
// the program and the module; only the WebSocketLink interface crosses.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"

namespace trundled {

// Where a dial goes, taken apart from the URL.
struct DialTarget {
  std::string hostname;     // for resolving, SNI and certificate checks
  std::string port;         // service to connect to
  std::string host_header;  // Host of the opening request
  std::string target;       // path and query of the opening request
  // "Basic <base64 of user:password>" from the URL's user-info, else empty;
  // never logged.
  std::string authorization;
  bool tls = false;
};

struct DialRequest {
  std::string shown_url;  // the URL without user-info, for errors
  DialTarget target;
  Duration timeout;
  std::size_t read_limit = 0;

  // Every dial failure reads "dial <url without user-info>: <reason>".
  Error failure(std::string_view reason) const {
    return Error("dial " + shown_url + ": " + std::string(reason));
  }
  // The same for a dial that a time-out or a stop ended: `cause` is
  // deadline_error() or canceled_error(), which the error then `is()`.
  Error failure(std::string_view reason, const Error& cause) const {
    return Error::with_cause("dial " + shown_url + ": " + std::string(reason), cause);
  }
};

// Takes each received message, and at the end the reason, on the connection's
// I/O thread.
using MessageHandler = std::function<void(Result<std::string>)>;

// Most bytes of frames (messages, pings, the close frame) that may wait to go
// out before send_text gives up on the peer.
inline constexpr std::size_t kSendBacklogLimit = 1 << 20;

// One open connection; the operations behave as WebSocketConnection's.
class WebSocketLink {
 public:
  virtual ~WebSocketLink() = default;
  virtual void deliver_to(MessageHandler handler) = 0;
  virtual Error send_text(std::string text) = 0;
  virtual void post(std::function<void()> fn) = 0;
  virtual void post_after(Duration delay, std::function<void()> fn) = 0;
  virtual bool on_io_thread() const = 0;
  virtual void when_readable(int fd, std::function<void(Error)> ready) = 0;
  virtual void unwatch(int fd) = 0;
  virtual void ping_then(Duration timeout, std::function<void(Error)> answered) = 0;
  virtual Error close(uint16_t code, std::string_view reason, Duration timeout) = 0;
  virtual void drop() = 0;
};

using DialResult = Result<std::unique_ptr<WebSocketLink>>;

// Dials a ws:// target.
DialResult dial_plain(const DialRequest& request, std::stop_token stop);

// The TLS module's entry point, extern "C" trundled_tls_dial; programs that
// link the TLS code in directly (the tests) skip the module.
using TlsDialFunction = void (*)(const DialRequest*, const std::stop_token*, DialResult*);
inline constexpr const char* kTlsModuleFile = "trundled-tls.so";
inline constexpr const char* kTlsDialSymbol = "trundled_tls_dial";

}  // namespace trundled
