#pragma once
// One open WebSocket connection (a link): an I/O thread that owns the stream,
// an outbound queue that keeps whole frames in order, and a read that hands
// each received message to the handler on the I/O thread. Written once for
// any stream type; the program's plain links and the TLS module's secure ones
// each carry a copy.
//
// Threading: the link's state belongs to its I/O thread (checked in builds
// with assertions). Other threads reach it through post, post_after,
// send_text, ping_then, deliver_to, close and drop, which hand their work to
// the I/O thread; only the end of the connection (set once) and the send
// backlog (a counter) are shared.
//
// The parts: websocket_core.cpp has the thread, timers, watched descriptors
// and the reading; websocket_send.cpp the outbound queue, the pings and the
// closing handshake; websocket_dial.cpp the opening.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "rover/trundled/base/mutex.h"
#include "rover/trundled/base/thread_checker.h"
#include "rover/trundled/platform/websocket_transport.h"

namespace trundled::wsio {

class Link final : public WebSocketLink {
 public:
  explicit Link(const DialRequest& request) : read_limit_(request.read_limit) {}
  ~Link() override;

  // Starts the I/O thread, once the transport is in place.
  void start_thread();
  // Starts reading, once the connection is open.
  void start_reading();

  // --- WebSocketLink ---
  void deliver_to(MessageHandler handler) override;
  Error send_text(std::string text) override;
  void post(std::function<void()> fn) override;
  void post_after(Duration delay, std::function<void()> fn) override;
  bool on_io_thread() const override;
  void when_readable(int fd, std::function<void(Error)> ready) override;
  void unwatch(int fd) override;
  void ping_then(Duration timeout, std::function<void(Error)> answered) override;
  Error close(uint16_t code, std::string_view reason, Duration timeout) override;
  void drop() override;

  // A pong from the transport; I/O thread.
  void on_pong(std::string_view payload);

  // What the opening uses (websocket_dial.cpp). Declared first: `io` is
  // destroyed last, after everything that uses it.
  net::io_context io{1};
  Tcp::resolver resolver{io};
  net::steady_timer deadline{io};
  std::unique_ptr<Transport> transport;

 private:
  // Something to send; every outbound frame goes through one queue.
  struct Outgoing {
    enum Kind { kText, kPing, kClose } kind = kText;
    std::string data;  // text, ping payload or close reason
    uint16_t code = 0;
    bool started = false;
    bool withdrawn = false;
  };

  // The end: first reason wins; any thread.
  void end(Error reason) EXCLUDES(end_mu_);
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  Error end_reason() const EXCLUDES(end_mu_);
  // Counts `bytes` into the backlog, or ends the connection when they would
  // take it over the limit (that error then).
  Error admit(std::size_t bytes);

  // --- I/O thread ---
  void install_handler(MessageHandler handler);
  void start_read();
  void on_read(error_code ec);
  // Queues a frame behind those queued.
  std::shared_ptr<Outgoing> queue(Outgoing::Kind kind, std::string data, uint16_t code = 0);
  // Queues the close frame that answers the peer's close (or its protocol
  // breach, `code`) behind what is queued; our own close frame still
  // waiting serves as the answer.
  void queue_answer(uint16_t code);
  // Queues the owed answer, if any, and sends it.
  void answer_now();
  void begin_close(uint16_t code, std::string reason);
  void pump();
  void finish_outgoing(const std::shared_ptr<Outgoing>& o, error_code ec);
  // A frame that will not go out.
  void discard(const Outgoing& o);
  // After a failure or drop: nothing queued goes out any more.
  void shut_socket();

  // The result of our closing handshake (or the answer to the peer's),
  // for close().
  void finish_close(Error result) EXCLUDES(close_mu_);

  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::thread thread_;
  ThreadChecker io_checker_;  // the I/O thread's, once it runs
  const std::size_t read_limit_;

  mutable Mutex end_mu_;
  Error end_reason_ GUARDED_BY(end_mu_);  // why the connection is over
  std::atomic<bool> ended_{false};        // set with end_reason_, read without the lock
  std::atomic<std::size_t> backlog_{0};   // bytes of frames accepted, not yet on the wire
  // The peer closed (or broke the protocol) and our answer is not queued
  // yet: what is sent meanwhile still goes out before it.
  std::atomic<bool> answer_owed_{false};
  // Sends are taken while the connection lives and while the answer is owed.
  bool accepting() const { return !ended() || answer_owed_.load(std::memory_order_acquire); }

  Mutex close_mu_;
  CondVar close_done_;
  std::optional<Error> close_result_ GUARDED_BY(close_mu_);

  // I/O thread only from here on.
  // Timers of post_after, by number. Destroyed before `io`, which drops
  // their handlers unrun.
  std::map<uint64_t, net::steady_timer> timers_;
  uint64_t timer_seq_ = 0;
  // Descriptors of the callers' waited on for reading, by number; released
  // (never closed) when the waits end.
  struct Watched {
    Watched(net::io_context& io, int fd) : descriptor(io, fd) {}
    net::posix::stream_descriptor descriptor;
    int waits = 0;
  };
  std::map<int, Watched> watched_;
  MessageHandler handler_;
  std::string read_buffer_;  // the message being read
  // Messages that came before the handler; reading pauses at kHeld of them.
  static constexpr std::size_t kHeld = 2;
  std::deque<std::string> held_;
  bool reading_ = false;  // a read is in flight
  std::deque<std::shared_ptr<Outgoing>> outgoing_;
  bool writing_ = false;                     // an outbound frame is on the wire
  bool close_requested_ = false;             // the close is ours
  std::shared_ptr<Outgoing> closing_frame_;  // our close frame, or our answer to the peer's
  bool flushing_ = false;                    // ended by the peer: what was accepted still goes out
  uint16_t owed_code_ = 0;                   // the code of the owed answer
  uint64_t ping_seq_ = 0;
  std::map<uint64_t, std::function<void(Error)>> ping_waiters_;  // by ping
};

}  // namespace trundled::wsio
