#pragma once
// One control connection as the work of the control client's loop sees it:
// its stop token, the first failures of its tasks, and a way to reach its I/O
// thread and its outbound queue that fails quietly once the connection is
// ending. Shared (shared_ptr) by the connection's I/O thread, the client's
// loop and Run, so that work still queued on the loop when the connection
// ends finds it.
//
// Threading: thread-safe.

#include <functional>
#include <stop_token>
#include <string>

#include "rover/trundled/base/error.h"
#include "rover/trundled/base/mutex.h"
#include "rover/trundled/base/queue.h"

namespace trundled {

class WebSocketConnection;

class ConnectionRecord {
 public:
  explicit ConnectionRecord(std::stop_token stop) : stop(std::move(stop)) {}

  const std::stop_token stop;
  BoundedQueue<Error> errors{2};  // the first failures, for Run

  void attach(WebSocketConnection* conn);
  // From now on post and send reach nothing.
  void detach();
  // Runs `fn` on the connection's I/O thread, unless the connection ended.
  void post(std::function<void()> fn);
  // Queues a message on the connection ("context canceled" once it ended).
  Error send(std::string text);

 private:
  Mutex mu_;
  WebSocketConnection* conn_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace trundled
