/*
 * Passes work and messages to a WebSocket connection while holding the lock that guards its
 * pointer, so once detach returns, no post or send is still using the connection.
 */
#include "rover/trundled/control/connection_record.h"

#include "rover/trundled/platform/websocket.h"

namespace trundled {

void ConnectionRecord::attach(WebSocketConnection* conn) {
  MutexLock lock(mu_);
  conn_ = conn;
}

void ConnectionRecord::detach() { attach(nullptr); }

void ConnectionRecord::post(std::function<void()> fn) {
  MutexLock lock(mu_);
  if (conn_ != nullptr) conn_->post(std::move(fn));
}

Error ConnectionRecord::send(std::string text) {
  MutexLock lock(mu_);
  if (conn_ == nullptr) return canceled_error();
  return conn_->send_text(std::move(text));
}

}  // namespace trundled
