/*
 * Runs one client connection from dial to exit, with its end reported through a queue the caller
 * owns. Failures found on the I/O thread go into that queue, and the client's thread waits there
 * for the first. SessionLeave then closes and destroys the session when its scope ends.
 */
#include "rover/trundled/platform/websocket_session.h"

#include <chrono>
#include <utility>

#include "rover/trundled/base/teardown.h"
#include "rover/trundled/base/thread_name.h"

namespace trundled {

Error send_json(WebSocketConnection& conn, const Json& value) {
  return conn.send_text(json_compact(value));
}

WebSocketSession::WebSocketSession(std::unique_ptr<WebSocketConnection> conn,
                                   const Options& options, BoundedQueue<Error>& errors)
    : conn_(std::move(conn)), options_(options), errors_(errors) {}

Result<std::unique_ptr<WebSocketSession>> WebSocketSession::dial(const Url& url,
                                                                 const Options& options,
                                                                 BoundedQueue<Error>& errors,
                                                                 std::stop_token stop) {
  auto dialed =
      WebSocketConnection::dial(url, options.dial_timeout, options.read_limit, std::move(stop));
  if (!dialed) return dialed.error();
  (*dialed)->post([name = options.io_thread] { name_this_thread(name); });
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<WebSocketSession>(
      new WebSocketSession(std::move(*dialed), options, errors));
}

WebSocketSession::~WebSocketSession() {
  // The join must come before the members go: callbacks on the I/O thread, such as keep_alive's,
  // hold a bare pointer to this session.
  conn_->drop();
  conn_.reset();  // joins the I/O thread, which drops the timers still pending
}

void WebSocketSession::keep_alive() {
  conn_->keep_alive_on_loop(options_.ping_every, options_.ping_timeout,
                            [this](Error err) { report(std::move(err)); });
}

std::optional<Error> WebSocketSession::await_first_error(
    std::stop_token stop, const std::function<std::optional<Duration>()>& between) {
  if (!between) return errors_.pop(stop);
  while (!stop.stop_requested()) {
    const std::optional<Duration> wait = between();
    // With a wait of 5 s and no report, pop_for comes back empty and the loop runs `between`
    // again; after a stop, the loop condition ends it instead.
    std::optional<Error> first = wait ? errors_.pop_for(stop, wait->chrono()) : errors_.pop(stop);
    if (first) return first;
  }
  return std::nullopt;
}

void WebSocketSession::close(std::stop_token stop, uint16_t code, std::string_view reason,
                             Duration timeout) {
  // If `stop` is already stopped, the callback runs right here, so the drop precedes the
  // handshake. Its destructor waits for a callback running on another thread, which keeps `conn_`
  // valid for the drop.
  std::stop_callback give_up(stop, [this] { conn_->drop(); });
  conn_->close(code, reason, timeout).ignore();  // the link is left either way
}

SessionLeave::SessionLeave(std::unique_ptr<WebSocketSession>& session, Close close, Logger* log,
                           std::function<void()> before, std::function<void()> after)
    : session_(session),
      close_(std::move(close)),
      log_(log),
      before_(std::move(before)),
      after_(std::move(after)) {}

SessionLeave::~SessionLeave() {
  if (before_) teardown_step(log_, "leave connection", before_);
  teardown_step(log_, "close connection", [this] {
    session_->close(close_.stop, close_.code, close_.reason, close_.timeout);
  });
  if (after_) teardown_step(log_, "leave connection", after_);
  // `session_` refers to the caller's pointer, which is null from here on; `after_` still finds
  // the session alive.
  session_.reset();
}

}  // namespace trundled
