#pragma once
// Listening TCP sockets on loopback for the WebSocket tests.

#include "rover/trundled/base/unique_fd.h"

namespace trundled::testing {

// A listening TCP socket on loopback with a free port, stored in `port`;
// `receive_buffer`, when set, is the size of the accepted sockets' receive
// buffers.
int listen_on_loopback(int& port, int receive_buffer = 0);

// A listening TCP socket on loopback that never accepts: connects succeed
// through the backlog, the opening handshake is never answered.
class SilentListener {
 public:
  SilentListener() : fd_(listen_on_loopback(port_)) {}
  void close_now() { fd_.reset(); }
  int port() const { return port_; }

 private:
  int port_ = 0;
  UniqueFd fd_;
};

}  // namespace trundled::testing
