#include "rover/trundled/base/thread_keeper.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "rover/trundled/base/mutex.h"

namespace trundled {

namespace {

class ThreadKeeper {
 public:
  ThreadKeeper() {
    std::atexit([] { instance().join_all(); });
  }

  static ThreadKeeper& instance() {
    // Never destroyed: a thread handed over while the process exits must still
    // find a live keeper. Whatever is handed over after the exit join is left
    // alone with the rest of the dying process.
    static ThreadKeeper* keeper = new ThreadKeeper();
    return *keeper;
  }

  void keep(std::jthread thread, std::shared_ptr<const std::atomic<bool>> finished) EXCLUDES(mu_) {
    std::vector<Kept> done;
    {
      MutexLock lock(mu_);
      for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->finished->load()) {
          done.push_back(std::move(*it));
          it = kept_.erase(it);
        } else {
          ++it;
        }
      }
      kept_.push_back(Kept{std::move(thread), std::move(finished)});
    }
    // Finished threads are at their last instruction: joining them is quick,
    // and it happens outside the lock so that a joined thread never waits on it.
  }

  void join_all() EXCLUDES(mu_) {
    for (;;) {
      std::vector<Kept> rest;
      {
        MutexLock lock(mu_);
        rest.swap(kept_);
      }
      if (rest.empty()) return;
      for (auto& k : rest) k.thread.request_stop();
      rest.clear();  // joins
    }
  }

 private:
  struct Kept {
    std::jthread thread;
    std::shared_ptr<const std::atomic<bool>> finished;
  };
  Mutex mu_;
  std::vector<Kept> kept_ GUARDED_BY(mu_);
};

}  // namespace

void keep_thread(std::jthread thread, std::shared_ptr<const std::atomic<bool>> finished) {
  ThreadKeeper::instance().keep(std::move(thread), std::move(finished));
}

}  // namespace trundled
