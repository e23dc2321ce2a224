#include "rover/trundled/daemon/run.h"

#include <atomic>
#include <exception>
#include <stop_token>
#include <thread>

#include "rover/trundled/base/event.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/base/stop.h"
#include "rover/trundled/base/thread_name.h"
#include "rover/trundled/daemon/hardware.h"
#include "rover/trundled/daemon/signals.h"
#include "rover/trundled/management/management.h"
#include "rover/trundled/media/supervisor.h"
#include "rover/trundled/platform/service_notify.h"

namespace trundled {

namespace {

// A task of the run that ends with the root stop token: leaving the run,
// whichever way, stops the root and waits for the task.
class RootTask {
 public:
  template <class F>
  RootTask(std::stop_source& root, F body) : root_(root), thread_(std::move(body)) {}
  ~RootTask() { join(); }
  void join() {
    root_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::stop_source& root_;
  std::thread thread_;
};

}  // namespace

bool run(const Config& config, const std::string& config_path, const std::string& repo,
         const RunEnvironment& env) {
  // 1. The root stop token, bound to SIGINT and SIGTERM until the very end.
  std::stop_source root;
  SignalStop signals(root);
  // A restart by exec starts here again: the manager's watchdog runs on.
  service_alive();

  // 2. Logger, shared event queue, console notifier, restart flag and function.
  auto logger = Logger::to_stdout();
  auto events = std::make_shared<EventQueue>(kEventQueueCapacity);
  ConsoleNotifier console(env.console_path, logger);
  console.set_events(events.get());
  std::atomic<bool> restart{false};
  auto request_restart = [&] {
    restart = true;
    root.request_stop();
  };

  // Made in step 5; declared first so that it outlives everything that
  // holds it.
  std::unique_ptr<MediaSupervisor> media;

  // 3. The management channel, independent of the robot hardware.
  ManagementClient management(config, config_path, events, logger, request_restart, env.management);

  try {
    // 4. The ALSA routing shared by every sound of the rover.
    if (Error err = configure_audio(config.audio, env.audio_dir))
      console.notify("Audio routing unavailable: " + err.message());

    // 5. The media jobs, kept running whether or not the robot is there.
    if (auto made = new_media_supervisor(config, repo, events, logger, env.media))
      media = std::move(*made);
    else
      console.notify("Media profiles unavailable: " + made.error().message());

    // 6, 7. The management channel runs as a task of its own until the root
    // stop token is cancelled.
    management.set_media(media.get());
    management.set_repository(repo);
    RootTask management_task(root, [&] {
      name_this_thread("management");
      management.run(root.get_token());
    });

    // 8. Media supervision until the run ends.
    if (media) media->start(root.get_token());

    // 9. Robot hardware and the control loop; returns when stopped, or early
    // when the hardware cannot be brought up. Should anything throw, the
    // hardware's tear-down (the robot's stop first) still runs as the
    // exception passes.
    if (Error err = run_hardware(root.get_token(), config, events, &management, media.get(), logger,
                                 &console, env.hardware)) {
      console.notify("Hardware unavailable: " + err.message() + ". Management remains connected.");
      if (!root.stop_requested()) service_ready("management only: " + err.message());
    }

    // 10, 11. Wait until a signal or a restart request stops the run (this
    // thread reporting liveness meanwhile), then for the management task.
    sleep_reporting_alive(root.get_token(), std::nullopt);
    if (restart)
      service_reloading("restarting");
    else
      service_stopping();
    management_task.join();

    // 12. The media jobs end with their process groups.
    if (media) media->stop();
  } catch (const std::exception& e) {
    logger->logf("fatal: {}", e.what());
    throw;
  } catch (...) {
    logger->log("fatal: unknown exception");
    throw;
  }

  // 12. The signal binding is released last, when `signals` goes out of scope.
  return restart;
}

}  // namespace trundled
