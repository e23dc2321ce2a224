#pragma once
// One connection of a client that keeps a channel to the control server (the
// control and the management client): the dial, bounded by a time-out and a
// stop token; the I/O thread's name; the keep-alive; the queue in which the
// connection's tasks report its end and the wait for the first report; and
// the way out, which closes with a bounded handshake, drops and joins.
//
// Threading: dial, await_first_error and the destructor on the client's
// thread; report and send_json from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/base/json.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/base/queue.h"
#include "rover/trundled/base/url.h"
#include "rover/trundled/platform/websocket.h"

namespace trundled {

// Queues a JSON value as one compact text message (WebSocketConnection::send_text).
Error send_json(WebSocketConnection& conn, const Json& value);

class WebSocketSession {
 public:
  struct Options {
    Duration dial_timeout;
    std::size_t read_limit = WebSocketConnection::kDefaultReadLimit;
    Duration ping_every;
    Duration ping_timeout;
    std::string io_thread;  // the I/O thread's name (at most 15 characters are kept)
  };

  // Dials `url`; `errors` takes the reports of the connection's end and
  // outlives the session.
  static Result<std::unique_ptr<WebSocketSession>> dial(const Url& url, const Options& options,
                                                        BoundedQueue<Error>& errors,
                                                        std::stop_token stop);
  // Drops the connection and joins its I/O thread.
  ~WebSocketSession();
  WebSocketSession(const WebSocketSession&) = delete;
  WebSocketSession& operator=(const WebSocketSession&) = delete;

  WebSocketConnection& connection() { return *conn_; }

  // Pings from the I/O thread; an unanswered ping is reported.
  void keep_alive();
  // Reports the end of the connection; the first reports are kept, later
  // ones may drop.
  void report(Error err) { errors_.try_push(std::move(err)); }

  // The first report, or nothing once `stop` is stopped. `between`, when
  // given, runs first and then whenever the wait it asked for (its result)
  // has passed; when it returns nothing, the wait is for a report alone.
  std::optional<Error> await_first_error(
      std::stop_token stop, const std::function<std::optional<Duration>()>& between = {});

  // The closing handshake within `timeout`, given up on (the connection
  // dropped) as soon as `stop` is stopped.
  void close(std::stop_token stop, uint16_t code, std::string_view reason, Duration timeout);

 private:
  WebSocketSession(std::unique_ptr<WebSocketConnection> conn, const Options& options,
                   BoundedQueue<Error>& errors);
  std::unique_ptr<WebSocketConnection> conn_;
  const Options options_;
  BoundedQueue<Error>& errors_;
};

// Leaving a session, whichever way (an exception included): `before`, the
// closing handshake (bounded, given up on at a stop), `after`, then the
// session goes: dropped and its I/O thread joined. A step that throws is
// logged and the others still run.
class SessionLeave {
 public:
  struct Close {
    std::stop_token stop;
    uint16_t code = 1000;
    std::string reason;
    Duration timeout;
  };
  SessionLeave(std::unique_ptr<WebSocketSession>& session, Close close, Logger* log,
               std::function<void()> before, std::function<void()> after);
  ~SessionLeave();
  SessionLeave(const SessionLeave&) = delete;
  SessionLeave& operator=(const SessionLeave&) = delete;

 private:
  std::unique_ptr<WebSocketSession>& session_;
  Close close_;
  Logger* log_;
  std::function<void()> before_;
  std::function<void()> after_;
};

}  // namespace trundled
