#pragma once
// Blocking waits on a WebSocket connection for the tests, on top of its
// event-driven face: the received messages in order, then the end (which
// every later wait repeats), and a ping that waits for its pong.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "rover/trundled/base/queue.h"
#include "rover/trundled/platform/websocket.h"

namespace trundled::testing {

class WsInbox {
 public:
  // Becomes the connection's handler (deliver_to).
  explicit WsInbox(WebSocketConnection& conn, std::size_t capacity = 4096)
      : state_(std::make_shared<State>(capacity)) {
    conn.deliver_to(
        [state = state_](Result<std::string> m) { state->queue.try_push(std::move(m)); });
  }

  // The next message, or the end; "nothing within <wait>" after the wait,
  // "wait cancelled" when `stop` ends it.
  Result<std::string> next(Duration wait = std::chrono::seconds(5), std::stop_token stop = {}) {
    if (state_->end) return *state_->end;
    std::optional<Result<std::string>> got = state_->queue.pop_for(stop, wait.chrono());
    if (!got) {
      if (stop.stop_requested()) return Error("wait cancelled");
      return Error("nothing within " + format_duration(wait));
    }
    if (!*got) state_->end = got->error();
    return std::move(*got);
  }

 private:
  struct State {
    explicit State(std::size_t capacity) : queue(capacity) {}
    BoundedQueue<Result<std::string>> queue;
    std::optional<Error> end;  // the waiting side's only
  };
  // Shared with the handler, which may outlive the inbox.
  std::shared_ptr<State> state_;
};

// Sends a ping and waits for its answer: nothing, "ping timeout" or the end.
inline Error ping(WebSocketConnection& conn, Duration timeout) {
  auto answer = std::make_shared<std::promise<Error>>();
  conn.ping_then(timeout, [answer](Error err) { answer->set_value(std::move(err)); });
  return answer->get_future().get();
}

}  // namespace trundled::testing
