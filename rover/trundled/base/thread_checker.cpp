#include "rover/trundled/base/thread_checker.h"

#ifndef NDEBUG

#include <cstdio>
#include <cstdlib>

namespace trundled {

void ThreadChecker::bind_to_current() { owner_.store(std::this_thread::get_id()); }

void ThreadChecker::detach() { owner_.store(std::thread::id{}); }

bool ThreadChecker::on_bound_thread() const {
  const std::thread::id owner = owner_.load();
  return owner == std::thread::id{} || owner == std::this_thread::get_id();
}

void ThreadChecker::check(const char* file, int line) const {
  std::thread::id expected{};
  const std::thread::id self = std::this_thread::get_id();
  if (owner_.compare_exchange_strong(expected, self) || expected == self) return;
  std::fprintf(stderr, "%s:%d: called off its thread\n", file, line);
  std::abort();
}

}  // namespace trundled

#endif
