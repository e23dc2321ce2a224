// A link's thread, its timers and watched descriptors, and the reading: each
// received message goes to the handler on the I/O thread, then the end.

#include "rover/trundled/platform/websocket_core.h"

#include <boost/asio/post.hpp>
#include <utility>

#include "rover/trundled/base/text.h"
#include "rover/trundled/base/thread_name.h"

namespace trundled::wsio {

namespace {

// How long the answer to the peer's close waits for the replies to the
// messages that came before it, which the handler may have handed to another
// thread; close() sends it at once.
constexpr Duration kAnswerHold = std::chrono::milliseconds(500);

}  // namespace

std::string describe(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return errno_text(ec.value());
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Link::~Link() {
  drop();
  if (thread_.joinable()) {
    post([this] {
      deadline.cancel();
      if (transport) transport->close_socket();
    });
    work_.reset();
    io.stop();
    thread_.join();
  }
  // The watched descriptors are the callers': never closed here.
  for (auto& [fd, watch] : watched_) watch.descriptor.release();
}

void Link::start_thread() {
  work_.emplace(net::make_work_guard(io));
  thread_ = std::thread([this] {
    io_checker_.bind_to_current();
    name_this_thread("websocket-io");
    io.run();
  });
}

void Link::post(std::function<void()> fn) { net::post(io, std::move(fn)); }

bool Link::on_io_thread() const {
  return const_cast<net::io_context&>(io).get_executor().running_in_this_thread();
}

void Link::post_after(Duration delay, std::function<void()> fn) {
  post([this, delay, fn = std::move(fn)]() mutable {
    const uint64_t id = ++timer_seq_;
    auto& timer = timers_.try_emplace(id, io, delay.chrono()).first->second;
    timer.async_wait([this, id, fn = std::move(fn)](error_code ec) {
      timers_.erase(id);
      if (!ec) fn();
    });
  });
}

// A descriptor stays registered only while someone waits on it: registered,
// it would wake this thread for every byte that arrives.
void Link::when_readable(int fd, std::function<void(Error)> ready) {
  io_checker_.check();
  auto it = watched_.find(fd);
  if (it == watched_.end()) it = watched_.try_emplace(fd, io, fd).first;
  ++it->second.waits;
  it->second.descriptor.async_wait(
      net::posix::descriptor_base::wait_read, [this, fd, ready = std::move(ready)](error_code ec) {
        if (ec == net::error::operation_aborted) return ready(Error("watch cancelled"));
        auto watch = watched_.find(fd);
        if (watch != watched_.end()) --watch->second.waits;
        ready(ec ? Error("watch: " + describe(ec)) : Error());
        watch = watched_.find(fd);  // `ready` may have waited again, or unwatched
        if (watch != watched_.end() && watch->second.waits == 0) unwatch(fd);
      });
}

void Link::unwatch(int fd) {
  io_checker_.check();
  auto it = watched_.find(fd);
  if (it == watched_.end()) return;
  it->second.descriptor.release();  // cancels the wait, leaves the descriptor open
  watched_.erase(it);
}

void Link::end(Error reason) {
  MutexLock lock(end_mu_);
  if (end_reason_) return;
  end_reason_ = std::move(reason);
  ended_.store(true, std::memory_order_release);
}

Error Link::end_reason() const {
  MutexLock lock(end_mu_);
  return end_reason_;
}

void Link::deliver_to(MessageHandler fn) {
  post([this, fn = std::move(fn)]() mutable { install_handler(std::move(fn)); });
}

void Link::start_reading() {
  post([this] { start_read(); });
}

// Installs the handler and gives it what arrived before, and the end when
// it came: every message and the end reach it exactly once.
void Link::install_handler(MessageHandler fn) {
  io_checker_.check();
  handler_ = std::move(fn);
  for (; !held_.empty(); held_.pop_front()) handler_(std::move(held_.front()));
  if (ended() && !reading_) return handler_(end_reason());
  start_read();
}

void Link::start_read() {
  io_checker_.check();
  // Without a handler a few messages wait here, then the rest on the socket;
  // pongs and the peer's close are noticed again once the handler takes
  // them.
  if (reading_ || ended() || (!handler_ && held_.size() >= kHeld)) return;
  reading_ = true;
  transport->async_read(read_buffer_, [this](error_code ec) { on_read(ec); });
}

void Link::on_read(error_code ec) {
  io_checker_.check();
  reading_ = false;
  if (!ec) {
    if (handler_)
      handler_(std::exchange(read_buffer_, {}));
    else
      held_.push_back(std::exchange(read_buffer_, {}));
    // Reading on at once keeps pongs and the peer's close visible.
    return start_read();
  }
  // The peer closed or broke the protocol: our close frame follows the
  // replies to the messages that came before the end, which the handler and
  // whoever it handed them to send until close() or the hold.
  const uint16_t owed = transport->owed_close_code();
  if (owed != 0) {
    owed_code_ = owed;
    answer_owed_.store(true, std::memory_order_release);  // before the end: no send is refused
    post_after(kAnswerHold, [this] { answer_now(); });
  }
  if (ec == websocket::error::message_too_big) {
    end(Error(fmt::format("websocket message exceeds {} bytes", read_limit_)));
  } else if (ec == websocket::error::closed) {
    if (close_requested_) {
      end(Error("websocket closed"));
    } else {
      const CloseReason cr = transport->peer_close();
      end(Error(fmt::format("websocket closed by peer: status {}, reason {}", cr.code,
                            quote(cr.reason))));
    }
  } else {
    end(Error("websocket read: " + describe(ec)));
  }
  // Our close frame is out: its end of the stream closes the socket.
  const bool close_under_way = closing_frame_ && closing_frame_->started;
  pump();
  if (owed == 0 && !close_under_way) transport->close_socket();
  if (handler_) handler_(end_reason());  // else the handler hears it when it comes
}

}  // namespace trundled::wsio
