#include "rover/trundled/daemon/signals.h"

#include <pthread.h>

#include "rover/trundled/base/thread_name.h"
namespace trundled {

SignalStop::SignalStop(std::stop_source target) : target_(std::move(target)) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  waiter_ = std::jthread([this] {
    name_this_thread("signals");
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (releasing_) return;  // the destructor's own wake-up
      received_ = sig;
      target_.request_stop();
    }
  });
}

SignalStop::~SignalStop() {
  releasing_ = true;
  // Wake the waiter with a signal it takes itself; it sees `releasing_` and ends.
  pthread_kill(waiter_.native_handle(), SIGTERM);
  waiter_.join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace trundled
