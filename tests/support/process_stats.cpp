/*
 * Reads figures about a running process from /proc: processor time, status fields, threads,
 * descriptors and children. Each call takes a new snapshot and keeps nothing between calls. Where
 * a file or directory cannot be opened, the result is a zero, -1, "?" or an empty list, depending
 * on the function.
 */
#include "tests/support/process_stats.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace trundled::testing {
namespace {

std::string proc(pid_t pid, const std::string& file) {
  return "/proc/" + std::to_string(pid) + "/" + file;
}

// Counts the entries of a /proc directory, or -1.
int count_entries(const std::string& path) {
  // The error code stops the loop in place of an exception, and the -1 keeps a failure apart from
  // an empty directory.
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

}  // namespace

CPUTicks clock_ticks(pid_t pid) {
  std::ifstream in(proc(pid, "stat"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  CPUTicks t;
  // The program name stands in parentheses and may itself hold blanks or a ')', so only the last
  // one ends it. In "12 (a) b) S 1" the rest begins at S, which is field 3.
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return t;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 17 && rest >> field; ++i) {
    // Fields 14 and 15 are the process's own user and system time, 16 and 17 those of children it
    // has waited for.
    if (i == 14 || i == 15) t.own += std::stol(field);
    if (i == 16 || i == 17) t.children += std::stol(field);
  }
  return t;
}

int64_t cpu_nanoseconds(pid_t pid) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc(pid, "task"), ec)) {
    // The first number is the time the thread has run, in nanoseconds. Threads that have ended are
    // no longer listed, so their time is not in the sum.
    std::ifstream in(task.path() / "schedstat");
    int64_t ran = 0;
    if (in >> ran) total += ran;
  }
  return total;
}

// Gives "?" when the field is missing and an empty string when it has no value. The colon in the
// match keeps a name from matching a longer one that begins with it.
std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream in(proc(pid, "status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) {
      auto start = line.find_first_not_of(" \t", name.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  return "?";
}

long status_kb(pid_t pid, const std::string& name) {
  std::string value = status_field(pid, name);
  // The conversion stops at the blank before the unit, so "1234 kB" gives 1234.
  return value == "?" ? -1 : std::atol(value.c_str());
}

// An empty thread name counts all threads. A field that cannot be read comes back as "?" and adds
// 0.
long context_switches(pid_t pid, std::string_view thread) {
  long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc(pid, "task"), ec)) {
    // A thread's id names its /proc entry as a process id does.
    const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    if (!thread.empty() && status_field(tid, "Name") != thread) continue;
    for (const char* field : {"voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"})
      total += std::atol(status_field(tid, field).c_str());
  }
  return total;
}

int thread_count(pid_t pid) { return count_entries(proc(pid, "task")); }

int open_fds(pid_t pid) { return count_entries(proc(pid, "fd")); }

bool emulated(pid_t pid) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(proc(pid, "exe"), ec);
  // Under user-mode emulation the link names the emulator's binary and not the program it runs.
  return !ec && exe.filename().string().find("qemu") != std::string::npos;
}

std::vector<pid_t> child_processes(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  // The kernel lists children under the thread that started them, so every thread has to be asked.
  for (const auto& task : std::filesystem::directory_iterator(proc(pid, "task"), ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) children.push_back(child);
  }
  return children;
}

Footprint footprint(pid_t pid) {
  return {thread_count(pid), open_fds(pid), child_processes(pid).size()};
}

std::ostream& operator<<(std::ostream& out, const Footprint& f) {
  return out << f.threads << " threads, " << f.fds << " descriptors, " << f.children << " children";
}

}  // namespace trundled::testing
