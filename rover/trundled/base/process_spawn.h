#pragma once
// Spawning and reaping as the parts of the subprocess runner share them
// (subprocess.cpp, subprocess_pump.cpp); the rest of the daemon uses
// base/subprocess.h.

#include <sys/types.h>

#include <array>
#include <cstddef>

#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/base/subprocess.h"
#include "rover/trundled/base/unique_fd.h"

namespace trundled::process {

// Marks a child stream that stays the daemon's own.
inline constexpr int kInherit = -2;

struct Pipe {
  UniqueFd read, write;
};

// A close-on-exec pipe whose ends lie above the standard streams, so that
// setting up a child's 0, 1 and 2 never overwrites them.
Result<Pipe> make_pipe();

void set_nonblocking(int fd);

// write(2) that turns a vanished reader into EPIPE without raising SIGPIPE.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size);

// A descriptor that becomes readable when the process ends, or -1 on kernels
// without pidfds.
int open_pidfd(pid_t pid);

// Starts the program with the given child streams (a descriptor, -1 for
// /dev/null, kInherit for the daemon's own).
Result<pid_t> spawn(const ProcessSpec& spec, const std::array<int, 3>& streams);

// Reaps an ended (or ending) child, blocking until it is gone.
ProcessExit reap(pid_t pid);

// True once the child has ended. It stays a zombie (so its number cannot be
// reused) until reap().
bool has_exited(pid_t pid);

// SIGKILL to the child, or to its whole group.
void send_kill(pid_t pid, bool group);

// "timed out after 2s"
Error timed_out_error(Duration limit);

}  // namespace trundled::process
