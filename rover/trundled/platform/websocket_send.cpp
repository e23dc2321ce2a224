// A link's outbound side: one queue of whole frames (messages, pings and the
// close frame) in order, the send backlog's limit, the pings and their pongs,
// and the closing handshake.

#include <boost/asio/post.hpp>
#include <charconv>
#include <utility>

#include "rover/trundled/base/text.h"
#include "rover/trundled/platform/websocket_core.h"

namespace trundled::wsio {

Error Link::admit(std::size_t bytes) {
  if (backlog_.fetch_add(bytes, std::memory_order_relaxed) + bytes <= kSendBacklogLimit) return {};
  backlog_.fetch_sub(bytes, std::memory_order_relaxed);
  // The peer has stopped taking what we send: give up on it rather than hold
  // an ever longer queue.
  end(Error(fmt::format("websocket send backlog exceeds {} bytes", kSendBacklogLimit)));
  if (on_io_thread())
    shut_socket();
  else
    post([this] { shut_socket(); });
  return end_reason();
}

// On the I/O thread (an acknowledgement from the message handler, a sensor
// message) the frame goes to the socket at once, without a turn of the loop;
// from another thread it takes one hand-off to the I/O thread.
Error Link::send_text(std::string text) {
  if (!accepting()) return end_reason();
  if (Error refused = admit(text.size())) return refused;
  if (on_io_thread()) {
    queue(Outgoing::kText, std::move(text));
    pump();
    return {};
  }
  post([this, text = std::move(text)]() mutable {
    queue(Outgoing::kText, std::move(text));
    pump();
  });
  return {};
}

std::shared_ptr<Link::Outgoing> Link::queue(Outgoing::Kind kind, std::string data, uint16_t code) {
  io_checker_.check();
  auto o = std::make_shared<Outgoing>();
  o->kind = kind;
  o->data = std::move(data);
  o->code = code;
  outgoing_.push_back(o);
  return o;
}

void Link::pump() {
  io_checker_.check();
  if (writing_) return;
  std::shared_ptr<Outgoing> next;
  while (!outgoing_.empty()) {
    auto o = std::move(outgoing_.front());
    outgoing_.pop_front();
    if (o->kind != Outgoing::kClose)  // admitted
      backlog_.fetch_sub(o->data.size(), std::memory_order_relaxed);
    if (o->withdrawn) continue;
    // Once the connection ended, only the messages accepted before the
    // peer's close (and our answer) still go out.
    if (ended() && (!(flushing_ || owed_code_ != 0) || o->kind == Outgoing::kPing)) {
      discard(*o);
      continue;
    }
    next = std::move(o);
    break;
  }
  if (!next) return;
  writing_ = true;
  next->started = true;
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

void Link::discard(const Outgoing& o) {
  if (o.kind == Outgoing::kClose) finish_close(end_reason());
}

void Link::finish_outgoing(const std::shared_ptr<Outgoing>& o, error_code ec) {
  io_checker_.check();
  writing_ = false;
  if (o->kind == Outgoing::kClose) {
    end(Error("websocket closed"));
    finish_close(ec ? Error("websocket close: " + describe(ec)) : Error());
    shut_socket();
  } else if (ec) {
    end(Error("websocket write: " + describe(ec)));
    shut_socket();
  }
  pump();
}

void Link::shut_socket() {
  io_checker_.check();
  flushing_ = false;
  owed_code_ = 0;
  answer_owed_.store(false, std::memory_order_release);
  transport->close_socket();
  pump();
}

void Link::ping_then(Duration timeout, std::function<void(Error)> answered) {
  if (!on_io_thread()) {
    return post([this, timeout, answered = std::move(answered)]() mutable {
      ping_then(timeout, std::move(answered));
    });
  }
  if (ended())
    return post([answered = std::move(answered), reason = end_reason()] { answered(reason); });
  std::string payload = std::to_string(++ping_seq_);
  const uint64_t seq = ping_seq_;
  if (Error refused = admit(payload.size())) {
    return post([answered = std::move(answered), refused] { answered(refused); });
  }
  ping_waiters_.emplace(seq, std::move(answered));
  auto o = queue(Outgoing::kPing, std::move(payload));
  pump();
  post_after(timeout, [this, seq, o] {
    auto it = ping_waiters_.find(seq);
    if (it == ping_waiters_.end()) return;  // answered
    std::function<void(Error)> waiter = std::move(it->second);
    ping_waiters_.erase(it);
    if (!o->started) o->withdrawn = true;
    waiter(ended() ? end_reason() : Error("ping timeout"));
  });
}

void Link::on_pong(std::string_view payload) {
  io_checker_.check();
  uint64_t seq = 0;
  auto [ptr, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), seq);
  if (ec != std::errc() || ptr != payload.data() + payload.size()) return;
  // A pong answers its ping and every ping sent before it.
  std::vector<std::function<void(Error)>> answered;
  for (auto it = ping_waiters_.begin(); it != ping_waiters_.end() && it->first <= seq;) {
    answered.push_back(std::move(it->second));
    it = ping_waiters_.erase(it);
  }
  for (auto& fn : answered) fn(Error());
}

void Link::queue_answer(uint16_t code) {
  io_checker_.check();
  if (closing_frame_ && closing_frame_->started) return;
  if (!closing_frame_) closing_frame_ = queue(Outgoing::kClose, "", code);
  flushing_ = true;
}

void Link::answer_now() {
  io_checker_.check();
  if (owed_code_ == 0) return;
  queue_answer(std::exchange(owed_code_, 0));
  answer_owed_.store(false, std::memory_order_release);
  pump();
}

// Closes, or waits for the close under way: ours, or the answer to the
// peer's close after what was accepted before it.
Error Link::close(uint16_t code, std::string_view reason, Duration timeout) {
  post([this, code, reason = std::string(reason)]() mutable {
    begin_close(code, std::move(reason));
  });
  {
    MutexLock lock(close_mu_);
    if (close_done_.wait_for(close_mu_, timeout.chrono(),
                             [&]() REQUIRES(close_mu_) { return close_result_.has_value(); }))
      return *close_result_;
  }
  drop();
  return Error(fmt::format("websocket close: no answer within {}", format_duration(timeout)));
}

void Link::begin_close(uint16_t code, std::string reason) {
  io_checker_.check();
  answer_now();
  if (closing_frame_) return;  // under way: its end reports
  if (ended()) return finish_close(Error());
  close_requested_ = true;
  closing_frame_ = queue(Outgoing::kClose, std::move(reason), code);
  pump();
}

void Link::finish_close(Error result) {
  MutexLock lock(close_mu_);
  if (close_result_) return;
  close_result_ = std::move(result);
  close_done_.notify_all();
}

void Link::drop() {
  end(Error("websocket dropped"));
  if (thread_.joinable()) post([this] { shut_socket(); });
}

}  // namespace trundled::wsio
