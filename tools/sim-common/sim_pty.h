#pragma once
// The pseudo-terminal a simulator plays its device on: the master side for
// the simulator, a slave descriptor of its own that keeps the pty alive while
// clients close and reopen it, raw line settings, and an optional symbolic
// link to the slave's name.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "rover/trundled/base/text.h"
#include "rover/trundled/base/unique_fd.h"

namespace trundled::sim {

// Prints "<program>: <what>: <errno text>" and gives the exit status 1.
inline int fail(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s: %s\n", program, what.c_str(), std::strerror(errno));
  return 1;
}

// Reads what arrived on standard input and hands each complete, non-blank
// line (trimmed) to `control`. False once standard input has ended; the
// simulator then runs on without a controller.
template <class F>
bool read_command_lines(std::string& input, F control) {
  char buf[512];
  ssize_t n = ::read(0, buf, sizeof buf);
  if (n <= 0) return false;
  input.append(buf, static_cast<std::size_t>(n));
  for (std::size_t nl; (nl = input.find('\n')) != std::string::npos;) {
    std::string line(trim(std::string_view(input).substr(0, nl)));
    input.erase(0, nl + 1);
    if (!line.empty()) control(line);
  }
  return true;
}

// "ok <command>" or "error unknown command <command>" on standard output.
inline void answer_command(const std::string& line, bool ok) {
  std::printf(ok ? "ok %s\n" : "error unknown command %s\n", quote(line).c_str());
  std::fflush(stdout);
}

struct SimPty {
  UniqueFd master;
  UniqueFd slave;
  std::string name;

  // 0, or the exit status after the reason went to standard error.
  int open(const char* program, const std::string& link) {
    master.reset(::posix_openpt(O_RDWR | O_NOCTTY));
    if (!master.valid()) return fail(program, "posix_openpt");
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
      return fail(program, "unlock pty");
    const char* slave_name = ::ptsname(master.get());
    if (slave_name == nullptr) return fail(program, "ptsname");
    name = slave_name;
    slave.reset(::open(slave_name, O_RDWR | O_NOCTTY));
    if (!slave.valid()) return fail(program, "open " + name);
    termios t{};
    if (::tcgetattr(slave.get(), &t) != 0) return fail(program, "tcgetattr");
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    if (::tcsetattr(slave.get(), TCSANOW, &t) != 0) return fail(program, "tcsetattr");
    if (!link.empty()) {
      ::unlink(link.c_str());
      if (::symlink(slave_name, link.c_str()) != 0) return fail(program, "symlink " + link);
    }
    return 0;
  }
};

}  // namespace trundled::sim
