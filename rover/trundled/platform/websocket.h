#pragma once
// A WebSocket client connection (ws and wss). Every network operation of a
// connection runs on one I/O thread that the connection owns, which is also
// the connection's Executor: received messages reach a handler there
// (deliver_to), and work posted to it runs there between them.
//
// Which thread may call what is said at each method: most hand their work to
// the I/O thread and may be called from any thread; when_readable and unwatch
// belong to the I/O thread (checked in builds with assertions); close waits
// for the I/O thread and so must not be called there.
//
// wss needs the TLS module (trundled-tls.so beside the program or in
// ../lib/trundled), loaded on the first secure dial.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/base/executor.h"
#include "rover/trundled/base/url.h"

namespace trundled {

class WebSocketLink;

class WebSocketConnection final : public Executor {
 public:
  // Largest inbound message the control connection accepts.
  static constexpr std::size_t kDefaultReadLimit = 32768;

  // Opens a connection to a ws:// or wss:// URL; any thread. `timeout`
  // bounds the whole opening: name resolution, TCP connect, TLS and the
  // opening handshake. A stopped token ends the attempt at once. The request
  // target is the URL's path and query; no subprotocol, no compression, no
  // extra headers. wss verifies the server's certificate chain against the
  // system trust store (SSL_CERT_FILE / SSL_CERT_DIR are honoured) and its
  // host name or address. Inbound messages longer than `read_limit` bytes end
  // the connection. Errors read "dial <url without user-info>: <reason>".
  static Result<std::unique_ptr<WebSocketConnection>> dial(
      const Url& url, Duration timeout, std::size_t read_limit = kDefaultReadLimit,
      std::stop_token stop = {});
  // The same for URL text, parsed here (the tests'; the daemon dials the
  // URLs its configuration parsed already).
  static Result<std::unique_ptr<WebSocketConnection>> dial(
      const std::string& url, Duration timeout, std::size_t read_limit = kDefaultReadLimit,
      std::stop_token stop = {});

  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;
  // Drops the connection (no closing handshake) and joins its I/O thread;
  // not on the I/O thread.
  ~WebSocketConnection() override;

  // Any thread, once, before the connection is destroyed: from now on hands
  // every received message to `handler` on the I/O thread, in order, and
  // finally the reason the connection ended, exactly once. Until then the
  // connection holds two received messages, the rest wait on the socket
  // (pongs and the peer's close are then noticed only once the handler takes
  // them). The answer to the peer's close follows what is sent before
  // close() is called or within half a second of the end. The
  // next message is read only after the handler returned; the handler may
  // send, post and ping, but must not close.
  void deliver_to(std::function<void(Result<std::string>)> handler);

  // Any thread: queues one whole text message behind those already queued
  // and returns without waiting for it to go out; messages from one thread go
  // out in the order sent, never interleaved with others. On the I/O thread
  // the message goes to the socket at once. Fails when the connection has
  // ended; a later failure to send ends the connection, which the handler
  // hears. When more than 1 MiB of messages wait for a peer that does not
  // take them, the connection ends ("websocket send backlog exceeds 1048576
  // bytes").
  Error send_text(std::string text);

  // Executor, any thread: post runs `fn` on the I/O thread after the work
  // queued there, post_after (Executor's, returning a Timer) once the delay
  // has passed (an Asio timer, no thread of its own); never, when the
  // connection is destroyed first. on_it is true on the I/O thread.
  void post(std::function<void()> fn) override;
  bool on_it() const override;

  // I/O thread only: calls `ready` there once, when `fd` (a descriptor of
  // the caller's, never closed or read here) has bytes to read, has hung up
  // or failed; with an error when the wait was cancelled (unwatch). The
  // descriptor is watched only while a wait is pending, so bytes that arrive
  // between waits wake nobody; never calls `ready` when the connection is
  // destroyed first.
  void when_readable(int fd, std::function<void(Error)> ready);
  // I/O thread only: cancels the wait on `fd`.
  void unwatch(int fd);

  // Any thread: sends a ping and calls `answered` on the I/O thread with
  // nothing when its pong came within `timeout`, else with "ping timeout"
  // (or the connection's end).
  void ping_then(Duration timeout, std::function<void(Error)> answered);

  // Any thread: a ping every `every` after the last answer, until one is not
  // answered within `timeout`; then `failed` gets that ping's error, once, on
  // the I/O thread. Ends with the connection.
  void keep_alive_on_loop(Duration every, Duration timeout, std::function<void(Error)> failed);

  // Any thread but the I/O thread, which it waits for. Closing handshake:
  // sends a close frame with the code and reason after the messages already
  // queued and waits up to `timeout` for the peer's close; drops the
  // connection when that does not come. Does nothing on a connection that is
  // already closed or broken.
  Error close(uint16_t code, std::string_view reason, Duration timeout = std::chrono::seconds(5));

  // Any thread: closes the socket at once, without a closing handshake.
  // Pending and later sends and pings fail; the handler hears the end.
  void drop();

  // The URL this connection was dialled with, without user-info.
  const std::string& url() const;

 protected:
  void defer(Duration delay, std::function<void()> fn) override;

 private:
  WebSocketConnection(std::unique_ptr<WebSocketLink> link, std::string url);
  std::unique_ptr<WebSocketLink> link_;
  std::string url_;
};

}  // namespace trundled
