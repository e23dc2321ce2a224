// One open WebSocket connection: an I/O thread that owns the stream, an
// outbound queue that keeps whole messages in order, and a background read
// that holds received messages until a reader takes them, or hands each to a
// handler on the I/O thread.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "rover/trundled/base/text.h"
#include "rover/trundled/base/thread_name.h"
#include "rover/trundled/platform/websocket_transport.h"

namespace trundled::wsio {

std::string describe(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return errno_text(ec.value());
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

namespace {

// How long the answer to the peer's close frame waits for a reader or a
// handler to take the messages that came before it, whose replies go first.
constexpr Duration kAnswerHold = std::chrono::milliseconds(500);

class Link final : public WebSocketLink {
 public:
  // Something to send; all outbound frames go through one queue.
  struct Outgoing {
    enum Kind { kText, kPing, kClose } kind = kText;
    std::string data;  // text, ping payload or close reason
    uint16_t code = 0;
    bool started = false;
    bool withdrawn = false;
    bool done = false;
    Error error;
  };

  explicit Link(const DialRequest& request) : read_limit(request.read_limit) {}

  ~Link() override {
    drop();
    if (thread.joinable()) {
      post([this] {
        deadline.cancel();
        if (transport) transport->close_socket();
      });
      work.reset();
      io.stop();
      thread.join();
    }
    // The watched descriptors are the callers': never closed here.
    for (auto& [fd, watch] : watched) watch.descriptor.release();
  }

  void start_thread() {
    work.emplace(net::make_work_guard(io));
    thread = std::thread([this] {
      name_this_thread("websocket-io");
      io.run();
    });
  }

  void post(std::function<void()> fn) override { net::post(io, std::move(fn)); }

  void post_after(Duration delay, std::function<void()> fn) override {
    post([this, delay, fn = std::move(fn)]() mutable {
      const uint64_t id = ++timer_seq;
      auto& timer = timers.try_emplace(id, io, delay.chrono()).first->second;
      timer.async_wait([this, id, fn = std::move(fn)](error_code ec) {
        timers.erase(id);
        if (!ec) fn();
      });
    });
  }

  // A descriptor stays registered only while someone waits on it: registered,
  // it would wake this thread for every byte that arrives.
  void when_readable(int fd, std::function<void(Error)> ready) override {
    auto it = watched.find(fd);
    if (it == watched.end()) it = watched.try_emplace(fd, io, fd).first;
    ++it->second.waits;
    it->second.descriptor.async_wait(
        net::posix::descriptor_base::wait_read,
        [this, fd, ready = std::move(ready)](error_code ec) {
          if (ec == net::error::operation_aborted) return ready(Error("watch cancelled"));
          auto watch = watched.find(fd);
          if (watch != watched.end()) --watch->second.waits;
          ready(ec ? Error("watch: " + describe(ec)) : Error());
          watch = watched.find(fd);  // `ready` may have waited again, or unwatched
          if (watch != watched.end() && watch->second.waits == 0) unwatch(fd);
        });
  }

  void unwatch(int fd) override {
    auto it = watched.find(fd);
    if (it == watched.end()) return;
    it->second.descriptor.release();  // cancels the wait, leaves the descriptor open
    watched.erase(it);
  }

  // Marks the connection ended (first reason wins) and wakes every waiter.
  // Callers hold `mu`.
  void end_locked(Error reason) {
    if (!ended) ended = std::move(reason);
    inbound_cv.notify_all();
    outbound_cv.notify_all();
  }

  void on_pong(std::string_view payload) {
    uint64_t seq = 0;
    auto [ptr, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), seq);
    if (ec != std::errc() || ptr != payload.data() + payload.size()) return;
    std::vector<std::function<void(Error)>> answered;
    {
      std::lock_guard lock(mu);
      // A pong answers its ping and every ping sent before it.
      pending_pings.erase(pending_pings.begin(), pending_pings.upper_bound(seq));
      for (auto it = ping_waiters.begin(); it != ping_waiters.end() && it->first <= seq;) {
        answered.push_back(std::move(it->second));
        it = ping_waiters.erase(it);
      }
      outbound_cv.notify_all();
    }
    for (auto& fn : answered) fn(Error());
  }

  // --- I/O thread ---

  void start_read() {
    {
      std::lock_guard lock(mu);
      if (reading || parked || ended) return;
      reading = true;
    }
    transport->async_read(read_buffer, [this](error_code ec) { on_read(ec); });
  }

  void on_read(error_code ec) {
    bool arrived = false;
    bool answer = false;
    bool hold_answer = false;
    bool close_under_way = false;
    std::optional<std::string> handed;
    Error end_for_handler;
    {
      std::lock_guard lock(mu);
      reading = false;
      if (!ec) {
        if (handler) {
          handed = take_buffer_locked();
        } else if (inbound) {
          // The reader has not taken the last message: this one waits in the
          // buffer and reading pauses until read() makes room.
          parked = true;
          return;
        } else {
          inbound = take_buffer_locked();
          arrived = true;
        }
      } else if (ec == websocket::error::message_too_big) {
        end_locked(Error(fmt::format("websocket message exceeds {} bytes", read_limit)));
      } else if (ec == websocket::error::closed) {
        if (close_requested) {
          end_locked(Error("websocket closed"));
        } else {
          const CloseReason cr = transport->peer_close();
          end_locked(Error(fmt::format("websocket closed by peer: status {}, reason {}", cr.code,
                                       quote(cr.reason))));
        }
      } else {
        end_locked(Error("websocket read: " + describe(ec)));
      }
      if (ec && handler) end_for_handler = ended;
      if (ec) {
        // The peer closed or broke the protocol: our close frame follows
        // what was accepted before it, so it waits until every message that
        // came before the end was handed over (a handler has them all).
        owed_answer = transport->owed_close_code();
        if (handler)
          answer = queue_answer_locked();
        else
          hold_answer = owed_answer != 0;
        // Our close frame is out: its end of the stream closes the socket.
        close_under_way = closing_frame && closing_frame->started;
      }
    }
    // Waking the reader after unlocking spares it a wait for the lock.
    if (arrived) inbound_cv.notify_one();
    if (handed) handler(std::move(*handed));
    // Reading on at once keeps pongs and the peer's close visible.
    if (!ec) return start_read();
    if (answer) pump();
    // Nobody has taken the end yet: the answer waits for a reader or a
    // handler, but not for long (the peer waits for it).
    if (hold_answer) post_after(kAnswerHold, [this] { answer_on_loop(); });
    if (transport->owed_close_code() == 0 && !close_under_way) transport->close_socket();
    if (end_for_handler) handler(end_for_handler);
  }

  // Messages are taken while the connection lives, and after the peer's
  // close (or breach) until the answer to it is queued: the replies to
  // messages that came before the end.
  bool accepting_locked() const { return !ended || owed_answer != 0; }
  // Whether what is queued still goes out although the connection ended.
  bool draining_locked() const { return flushing || owed_answer != 0; }
  void stop_draining_locked() {
    flushing = false;
    owed_answer = 0;
  }

  // Queues the close frame that answers the peer's close (or its protocol
  // breach) behind what is queued, once the end has been handed over; true
  // when the queue must be pumped. A close frame of ours still waiting in
  // the queue serves as the answer. Callers hold `mu`.
  bool queue_answer_locked() {
    if (owed_answer == 0 || (closing_frame && closing_frame->started)) return false;
    if (!closing_frame) {
      closing_frame = std::make_shared<Outgoing>();
      closing_frame->kind = Outgoing::kClose;
      closing_frame->code = owed_answer;
      outgoing.push_back(closing_frame);
    }
    owed_answer = 0;
    flushing = true;
    return true;
  }

  // Queues the answer, if one is owed, and sends it; I/O thread.
  void answer_on_loop() {
    bool queued = false;
    {
      std::lock_guard lock(mu);
      queued = queue_answer_locked();
    }
    if (queued) pump();
  }

  // Installs the message handler on the I/O thread and gives it what arrived
  // before. The background read is idle or running; either way every message
  // and the end reach the handler exactly once.
  void install_handler(MessageHandler fn) {
    std::vector<std::string> waiting;
    Error end;
    {
      std::lock_guard lock(mu);
      handler = std::move(fn);
      if (inbound) waiting.push_back(std::move(*inbound));
      inbound.reset();
      if (parked) waiting.push_back(take_buffer_locked());
      parked = false;
      if (ended && !reading) end = ended;
    }
    for (auto& message : waiting) handler(std::move(message));
    if (end) {
      answer_on_loop();
      return handler(end);
    }
    start_read();
  }

  std::string take_buffer_locked() { return std::exchange(read_buffer, {}); }

  void pump() {
    std::shared_ptr<Outgoing> next;
    {
      std::lock_guard lock(mu);
      if (writing) return;
      bool finished_some = false;
      while (!outgoing.empty()) {
        auto o = std::move(outgoing.front());
        outgoing.pop_front();
        backlog -= o->data.size();
        if (o->withdrawn) continue;
        // Once the connection ended, only the messages accepted before the
        // peer's close (and our answer) still go out.
        if (ended && (!draining_locked() || o->kind == Outgoing::kPing)) {
          o->done = true;
          o->error = ended;
          finished_some = true;
          continue;
        }
        next = std::move(o);
        break;
      }
      if (finished_some) outbound_cv.notify_all();
      if (!next) return;
      writing = true;
      next->started = true;
    }
    auto finish = [this, next](error_code ec) { finish_outgoing(next, ec); };
    switch (next->kind) {
      case Outgoing::kText:
        transport->async_write(next->data, finish);
        break;
      case Outgoing::kPing:
        transport->async_ping(next->data, finish);
        break;
      case Outgoing::kClose:
        if (!transport->is_open()) return finish(error_code());
        transport->async_close(next->code, next->data, finish);
        break;
    }
  }

  void finish_outgoing(const std::shared_ptr<Outgoing>& o, error_code ec) {
    bool failed = false;
    {
      std::lock_guard lock(mu);
      writing = false;
      o->done = true;
      if (o->kind == Outgoing::kClose) {
        if (ec) o->error = Error("websocket close: " + describe(ec));
        end_locked(Error("websocket closed"));
        failed = true;
      } else if (ec) {
        o->error = ended ? ended : Error("websocket write: " + describe(ec));
        end_locked(o->error);
        failed = true;
      }
      if (failed) stop_draining_locked();
    }
    outbound_cv.notify_all();
    if (failed) transport->close_socket();
    pump();
  }

  // Queues a frame, hands it to the I/O thread and returns it with the lock
  // held again. The hand-off happens unlocked, so that the I/O thread does not
  // find the lock taken when it wakes. On the I/O thread itself (an
  // acknowledgement queued by the message handler) the frame goes to the
  // socket at once, not one turn of the loop later.
  std::shared_ptr<Outgoing> enqueue(std::unique_lock<std::mutex>& lock, Outgoing::Kind kind,
                                    std::string data, uint16_t code) {
    auto o = std::make_shared<Outgoing>();
    o->kind = kind;
    o->data = std::move(data);
    o->code = code;
    backlog += o->data.size();
    outgoing.push_back(o);
    lock.unlock();
    if (io.get_executor().running_in_this_thread())
      pump();
    else
      post([this] { pump(); });
    lock.lock();
    return o;
  }

  // --- WebSocketLink, from any thread ---

  Result<std::string> read(std::stop_token stop) override {
    std::unique_lock lock(mu);
    inbound_cv.wait(lock, stop, [&] { return inbound.has_value() || bool(ended); });
    if (inbound) {
      std::string message = std::move(*inbound);
      inbound.reset();
      if (parked) {
        // The background read is idle while nobody is on the I/O thread's
        // side of the buffer: move the waiting message up and read on.
        inbound = take_buffer_locked();
        parked = false;
        post([this] { start_read(); });
      }
      return message;
    }
    if (ended) {
      // The reader has every message that came before the end: the answer
      // to the peer's close follows what it sent in reply.
      if (queue_answer_locked()) {
        lock.unlock();
        post([this] { pump(); });
      }
      return ended;
    }
    return Error("websocket read: cancelled");
  }

  Error write_text(std::stop_token stop, std::string_view text) override {
    std::unique_lock lock(mu);
    if (!accepting_locked()) return ended;
    auto o = enqueue(lock, Outgoing::kText, std::string(text), 0);
    outbound_cv.wait(lock, stop, [&] { return o->done || (ended && !draining_locked()); });
    if (o->done) return o->error;
    if (!o->started) o->withdrawn = true;
    if (ended) return ended;
    return Error("websocket write: cancelled");
  }

  Error send_text(std::string text) override {
    std::unique_lock lock(mu);
    if (!accepting_locked()) return ended;
    if (backlog + text.size() > kSendBacklogLimit) {
      // The peer has stopped taking what we send: give up on it rather than
      // hold an ever longer queue.
      end_locked(Error(fmt::format("websocket send backlog exceeds {} bytes", kSendBacklogLimit)));
      stop_draining_locked();
      Error reason = ended;
      lock.unlock();
      post([this] { transport->close_socket(); });
      return reason;
    }
    enqueue(lock, Outgoing::kText, std::move(text), 0);
    return {};
  }

  void deliver_to(MessageHandler fn) override {
    post([this, fn = std::move(fn)]() mutable { install_handler(std::move(fn)); });
  }

  Error ping(Duration timeout) override {
    std::unique_lock lock(mu);
    if (ended) return ended;
    uint64_t seq = ++ping_seq;
    pending_pings.insert(seq);
    auto o = enqueue(lock, Outgoing::kPing, std::to_string(seq), 0);
    bool answered = outbound_cv.wait_for(lock, timeout.chrono(),
                                         [&] { return !pending_pings.count(seq) || bool(ended); });
    if (answered && !pending_pings.count(seq)) return {};
    pending_pings.erase(seq);
    if (!o->started) o->withdrawn = true;
    if (ended) return ended;
    return Error("ping timeout");
  }

  void ping_then(Duration timeout, std::function<void(Error)> answered) override {
    std::unique_lock lock(mu);
    if (ended) {
      Error reason = ended;
      lock.unlock();
      return post([answered = std::move(answered), reason] { answered(reason); });
    }
    uint64_t seq = ++ping_seq;
    pending_pings.insert(seq);
    ping_waiters.emplace(seq, std::move(answered));
    auto o = enqueue(lock, Outgoing::kPing, std::to_string(seq), 0);
    lock.unlock();
    post_after(timeout, [this, seq, o] {
      std::function<void(Error)> waiter;
      Error result;
      {
        std::lock_guard lock(mu);
        auto it = ping_waiters.find(seq);
        if (it == ping_waiters.end()) return;  // answered
        waiter = std::move(it->second);
        ping_waiters.erase(it);
        pending_pings.erase(seq);
        if (!o->started) o->withdrawn = true;
        result = ended ? ended : Error("ping timeout");
      }
      waiter(std::move(result));
    });
  }

  // Closes, or waits for the close under way: ours, or the answer to the
  // peer's close after what was accepted before it.
  Error close(uint16_t code, std::string_view reason, Duration timeout) override {
    {
      std::unique_lock lock(mu);
      if (queue_answer_locked()) post([this] { pump(); });
      std::shared_ptr<Outgoing> o = closing_frame;
      if (!o) {
        if (ended) return {};
        close_requested = true;
        o = enqueue(lock, Outgoing::kClose, std::string(reason), code);
        closing_frame = o;
      }
      if (outbound_cv.wait_for(lock, timeout.chrono(), [&] { return o->done; })) return o->error;
    }
    drop();
    return Error(fmt::format("websocket close: no answer within {}", format_duration(timeout)));
  }

  void drop() override {
    {
      std::lock_guard lock(mu);
      inbound.reset();
      end_locked(Error("websocket dropped"));
      stop_draining_locked();
    }
    if (thread.joinable()) post([this] { transport->close_socket(); });
  }

  // Declared first: destroyed last, after everything that uses it.
  net::io_context io{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;
  tcp::resolver resolver{io};
  net::steady_timer deadline{io};
  // Timers of post_after, by number; I/O thread only. Destroyed before `io`,
  // which drops their handlers unrun.
  std::map<uint64_t, net::steady_timer> timers;
  uint64_t timer_seq = 0;
  // Descriptors of the callers' waited on for reading, by number; I/O thread
  // only, released (never closed) when the waits end.
  struct Watched {
    Watched(net::io_context& io, int fd) : descriptor(io, fd) {}
    net::posix::stream_descriptor descriptor;
    int waits = 0;
  };
  std::map<int, Watched> watched;
  std::unique_ptr<Transport> transport;
  std::string read_buffer;  // the message being read, or read and not yet taken

  const size_t read_limit;

  std::mutex mu;
  std::condition_variable_any inbound_cv;   // a message arrived, or the end
  std::condition_variable_any outbound_cv;  // a frame went out, a pong, or the end
  Error ended;                              // why the connection is over; empty while it lives
  bool reading = false;                     // a background read is in flight
  bool parked = false;                      // a second message waits in read_buffer; reading paused
  std::optional<std::string> inbound;       // a received message nobody took yet
  MessageHandler handler;                   // takes each message instead of read(); I/O thread
  std::size_t backlog = 0;                  // bytes of frames queued, not yet on the wire
  bool writing = false;                     // an outbound frame is on the wire
  bool close_requested = false;             // the close is ours
  std::shared_ptr<Outgoing> closing_frame;  // our close frame, or our answer to the peer's
  uint16_t owed_answer = 0;                 // the code of that answer, until it is queued
  bool flushing = false;                    // ended by the peer: what was accepted still goes out
  std::deque<std::shared_ptr<Outgoing>> outgoing;
  uint64_t ping_seq = 0;
  std::set<uint64_t> pending_pings;
  std::map<uint64_t, std::function<void(Error)>> ping_waiters;  // ping_then's, by ping
};

}  // namespace

DialResult dial_link(const DialRequest& request, std::stop_token stop,
                     const TransportFactory& make_transport) {
  auto link = std::make_unique<Link>(request);
  Link* c = link.get();
  auto made = make_transport(c->io, [c](std::string_view payload) { c->on_pong(payload); });
  if (!made) return request.failure(made.error().message());
  c->transport = std::move(*made);
  c->start_thread();

  // The outcome of the opening, filled in on the I/O thread.
  struct Opening {
    bool done = false;
    bool timed_out = false;
    bool cancelled = false;
    std::string reason;
  };
  auto opening = std::make_shared<Opening>();
  auto finish = [c, opening](error_code ec, std::string reason) {
    c->deadline.cancel();
    std::lock_guard lock(c->mu);
    if (opening->done) return;
    opening->done = true;
    if (ec) {
      if (opening->timed_out)
        reason = "timed out";
      else if (opening->cancelled)
        reason = "cancelled";
    }
    opening->reason = ec ? std::move(reason) : std::string();
    c->outbound_cv.notify_all();
  };
  // Ends the opening from outside: a time-out or a stop.
  auto abort = [c, opening](bool timed_out) {
    {
      std::lock_guard lock(c->mu);
      if (opening->done) return;
      (timed_out ? opening->timed_out : opening->cancelled) = true;
    }
    c->resolver.cancel();
    c->transport->close_socket();
  };

  const DialTarget target = request.target;
  const Duration timeout = request.timeout;
  c->post([c, target, timeout, finish, abort] {
    c->deadline.expires_after(timeout.chrono());
    c->deadline.async_wait([abort](error_code ec) {
      if (!ec) abort(true);
    });
    // Numeric hosts skip the resolver, which would start a thread of its own.
    error_code not_numeric;
    auto address = net::ip::make_address(target.hostname, not_numeric);
    unsigned port = 0;
    const char* port_end = target.port.data() + target.port.size();
    auto [end, bad] = std::from_chars(target.port.data(), port_end, port);
    if (!not_numeric && bad == std::errc() && end == port_end && port <= 65535) {
      const std::vector<tcp::endpoint> endpoints{
          tcp::endpoint(address, static_cast<unsigned short>(port))};
      return c->transport->async_open(endpoints, target, finish);
    }
    c->resolver.async_resolve(
        target.hostname, target.port,
        [c, target, finish](error_code ec, const tcp::resolver::results_type& results) {
          if (ec) return finish(ec, "resolve " + target.hostname + ": " + describe(ec));
          std::vector<tcp::endpoint> endpoints;
          for (const auto& entry : results) endpoints.push_back(entry.endpoint());
          c->transport->async_open(endpoints, target, finish);
        });
  });

  {
    std::stop_callback on_stop(stop, [c, abort] { c->post([abort] { abort(false); }); });
    std::unique_lock lock(c->mu);
    c->outbound_cv.wait(lock, [&] { return opening->done; });
  }
  // Once done, the opening no longer changes. A failed opening that a
  // time-out or a stop ended carries that as its reason (finish above).
  if (!opening->reason.empty()) {
    if (opening->timed_out)
      return request.failure(fmt::format("timed out after {}", format_duration(timeout)),
                             deadline_error());
    if (opening->cancelled) return request.failure(opening->reason, canceled_error());
    return request.failure(opening->reason);
  }
  c->post([c] { c->start_read(); });
  return std::unique_ptr<WebSocketLink>(std::move(link));
}

}  // namespace trundled::wsio
