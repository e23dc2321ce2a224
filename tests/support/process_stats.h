#pragma once
// What a running process costs and holds, read from /proc: CPU time, memory,
// threads, open descriptors and children. The load run and the soak watch the
// daemon with these.

#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace trundled::testing {

// CPU time of the process itself and of its children that it has reaped
// (the programs it runs), in clock ticks.
struct CPUTicks {
  long own = 0;
  long children = 0;
};
CPUTicks clock_ticks(pid_t pid);
// Nanoseconds the process's threads have run, summed over the threads alive
// now (their schedstat): finer than clock ticks, for short runs of programs
// that take a fraction of a per cent of a core.
int64_t cpu_nanoseconds(pid_t pid);

// A field of /proc/<pid>/status without its name ("8216 kB"), or "?".
std::string status_field(pid_t pid, const std::string& name);
// A field of /proc/<pid>/status given in kB (VmRSS, VmHWM, VmSize), or -1.
long status_kb(pid_t pid, const std::string& name);

// Times the process's threads (or only those named `thread`) went to sleep
// or were put aside: each is a wake-up, the main cost of an event-driven
// program on a virtual machine.
long context_switches(pid_t pid, std::string_view thread = {});

int thread_count(pid_t pid);
// Open file descriptors, or -1 when they cannot be read.
int open_fds(pid_t pid);
// The processes whose parent is `pid`.
std::vector<pid_t> child_processes(pid_t pid);

// True when the process is an emulator running the program (the armhf tests
// under qemu-arm): its memory figures are then the emulator's, code cache
// included, and say little about the program's.
bool emulated(pid_t pid);

// What a process holds that a fault must not leave behind: threads, open
// descriptors and children.
struct Footprint {
  int threads = 0;
  int fds = 0;
  std::size_t children = 0;
  bool operator==(const Footprint&) const = default;
};
Footprint footprint(pid_t pid);
std::ostream& operator<<(std::ostream& out, const Footprint& f);

}  // namespace trundled::testing
