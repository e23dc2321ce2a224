/*
 * Opens TCP listeners for tests on a port that the kernel picks.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace trundled::testing {

int listen_on_loopback(int& port, int receive_buffer) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Must come before listen, as accepted sockets inherit the size from the listening one.
  if (receive_buffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(listen(fd, 4), 0);
  // The zeroed address asks for port 0, so the real number is known only after bind.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace trundled::testing
