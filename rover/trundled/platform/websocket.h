#pragma once
// A WebSocket client connection (ws and wss) behind a small blocking,
// thread-safe interface. Every network operation of a connection runs on one
// I/O thread that the connection owns; the calls below only hand work to it
// (most then wait for it), so any number of threads may use one connection at
// once.
//
// Reading: the connection keeps one read going in the background and holds at
// most two received messages until read() takes them. Pongs and the peer's
// close frame are only noticed while that background read runs, so messages
// left untaken pause them too. A connection can instead hand every message to
// a handler on its I/O thread (deliver_to), which spares a thread hand-off per
// message.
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
#include "rover/trundled/base/url.h"

namespace trundled {

class WebSocketLink;

class WebSocketConnection {
 public:
  // Largest inbound message the control connection accepts.
  static constexpr std::size_t kDefaultReadLimit = 32768;

  // Opens a connection to a ws:// or wss:// URL. `timeout` bounds the whole
  // opening: name resolution, TCP connect, TLS and the opening handshake. A
  // stopped token ends the attempt at once. The request target is the URL's
  // path and query; no subprotocol, no compression, no extra headers. wss
  // verifies the server's certificate chain against the system trust store
  // (SSL_CERT_FILE / SSL_CERT_DIR are honoured) and its host name or address.
  // Inbound messages longer than `read_limit` bytes fail the read and end the
  // connection. Errors read "dial <url without user-info>: <reason>".
  static Result<std::unique_ptr<WebSocketConnection>> dial(
      const std::string& url, Duration timeout, std::size_t read_limit = kDefaultReadLimit,
      std::stop_token stop = {});
  // The same, for a URL parsed already.
  static Result<std::unique_ptr<WebSocketConnection>> dial(
      const Url& url, Duration timeout, std::size_t read_limit = kDefaultReadLimit,
      std::stop_token stop = {});

  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;
  // Drops the connection (no closing handshake) and joins its I/O thread.
  ~WebSocketConnection();

  // The next whole message, text or binary. Fails when the token is stopped
  // (the connection stays usable and the message in transit is kept for the
  // next call), when the peer closed or the connection broke, after drop() or
  // close(), and on a message over the read limit (which ends the connection).
  Result<std::string> read(std::stop_token stop);

  // From now on hands every received message, including those the
  // connection already holds, to `handler` on the I/O thread, in order, and
  // finally the reason the connection ended (the error read() would give),
  // exactly once. read() must not be used afterwards. The next message is read
  // only after the handler returned; the handler may use send_text but must
  // not wait for this connection (write_text, ping, close), which would wait
  // for its own thread. Set once, before the connection is destroyed.
  void deliver_to(std::function<void(Result<std::string>)> handler);

  // Sends one whole text message; messages from several threads go out one
  // after another, never interleaved. A stopped token ends the wait: a
  // message not yet started is withdrawn, one already on the wire is finished
  // in the background. A failed write ends the connection.
  Error write_text(std::stop_token stop, std::string_view text);

  // Queues one whole text message behind those already queued and returns
  // without waiting for it to go out. Fails when the connection has ended; a
  // later failure to send ends the connection, which readers see. When more
  // than 1 MiB of messages wait for a peer that does not take them, the
  // connection ends ("websocket send backlog exceeds 1048576 bytes").
  Error send_text(std::string text);

  // Runs `fn` on the I/O thread after the work queued there; never, when the
  // connection is destroyed first. For work that sends with send_text as
  // part of the connection's own event loop.
  void post(std::function<void()> fn);

  // Runs `fn` on the I/O thread once `delay` has passed (an Asio timer, no
  // thread of its own); never, when the connection is destroyed first.
  void post_after(Duration delay, std::function<void()> fn);

  // On the I/O thread only: calls `ready` there once, when `fd` (a descriptor
  // of the caller's, never closed or read here) has bytes to read, has hung
  // up or failed; with an error when the wait was cancelled (unwatch). The
  // descriptor is watched only while a wait is pending, so bytes that arrive
  // between waits wake nobody; never calls `ready` when the connection is
  // destroyed first.
  void when_readable(int fd, std::function<void(Error)> ready);
  // On the I/O thread only: cancels the wait on `fd`.
  void unwatch(int fd);

  // Sends a ping and waits up to `timeout` for its pong ("ping timeout").
  Error ping(Duration timeout);

  // Pings every `every` until the token is stopped ("context canceled") or a
  // pong does not come within `timeout` (that ping's error).
  Error keep_alive(std::stop_token stop, Duration every, Duration timeout);

  // The same on the I/O thread, without a thread of its own: a ping every
  // `every` after the last answer, until one is not answered within
  // `timeout`; then `failed` gets that ping's error, once, on the I/O thread.
  // Ends with the connection.
  void keep_alive_on_loop(Duration every, Duration timeout, std::function<void(Error)> failed);

  // Closing handshake: sends a close frame with the code and reason after the
  // messages already queued and waits up to `timeout` for the peer's close;
  // drops the connection when that does not come. Does nothing on a
  // connection that is already closed or broken.
  Error close(uint16_t code, std::string_view reason, Duration timeout = std::chrono::seconds(5));

  // Closes the socket at once, without a closing handshake. Pending and later
  // reads, writes and pings fail.
  void drop();

  // The URL this connection was dialled with, without user-info.
  const std::string& url() const;

 private:
  WebSocketConnection(std::unique_ptr<WebSocketLink> link, std::string url);
  std::unique_ptr<WebSocketLink> link_;
  std::string url_;
};

}  // namespace trundled
