#pragma once
// The media supervisor keeps the rover's media jobs running: for each media
// category that the configuration enables it runs the selected profile's
// commands through /bin/bash, restarts the run command whenever it ends, and
// reports each change of state ("media.status") and each piece of the
// commands' output ("media.output") on the shared event queue. Its status
// table (category -> last status) is read by the management channel.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rover/trundled/base/clock.h"
#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/base/event.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/base/mutex.h"
#include "rover/trundled/base/stop.h"
#include "rover/trundled/config/config.h"
#include "rover/trundled/media/profiles.h"

namespace trundled {

struct MediaSupervisorOptions {
  // Working directories are <base_dir>/<category>/<profile id>.
  std::string base_dir = "/var/lib/trundled/profiles";
  // Wait before the run command is started again after it ended.
  Duration restart_delay = std::chrono::seconds(2);
  // How long output is still read after a command has ended, while
  // background children of it hold the output open.
  Duration drain_limit = std::chrono::seconds(2);
  // Where the custom profiles live.
  std::string custom_profile_dir = kCustomProfileDir;
  // Stamps the events; the real clocks when null.
  const Clock* clock = nullptr;
};

// Largest piece of command output carried by one "media.output" event.
inline constexpr std::size_t kMediaOutputChunk = 4096;

class MediaSupervisor {
 public:
  ~MediaSupervisor();
  MediaSupervisor(const MediaSupervisor&) = delete;
  MediaSupervisor& operator=(const MediaSupervisor&) = delete;

  // Starts the coordinator, which starts one task per enabled category, and
  // returns at once. Does nothing while started. The tasks end when `stop` is
  // requested or Stop() is called.
  void start(std::stop_token stop) EXCLUDES(mu_);
  // Stops every category task (killing their commands) and waits until all
  // have ended. Does nothing when not started. The status table keeps its
  // last values.
  void stop() EXCLUDES(mu_);
  // A copy of the status table, category -> status.
  std::map<std::string, std::string> status() const EXCLUDES(status_mu_);

 private:
  friend Result<std::unique_ptr<MediaSupervisor>> new_media_supervisor(const Config&,
                                                                       const std::string&,
                                                                       std::shared_ptr<EventQueue>,
                                                                       std::shared_ptr<Logger>,
                                                                       MediaSupervisorOptions);
  friend class MediaOutput;

  MediaSupervisor(const Config& config, std::string repo, MediaCatalog profiles,
                  std::shared_ptr<EventQueue> events, std::shared_ptr<Logger> logger,
                  MediaSupervisorOptions options);

  void coordinate(std::stop_token stop);
  void supervise(std::stop_token stop, const std::string& category, const std::string& id)
      EXCLUDES(setup_mu_);
  Error command(std::stop_token stop, const std::string& category, const std::string& dir,
                const std::vector<std::string>& env, const std::string& text);
  std::vector<std::string> environment(const std::string& dir) const;
  void emit(std::string_view event, const std::string& category, std::string_view message)
      EXCLUDES(status_mu_);

  const MediaConfig media_;
  const std::string name_;         // the rover's name
  const std::string server_host_;  // the control server's host name
  const std::string repo_;
  const MediaCatalog profiles_;
  const std::shared_ptr<EventQueue> events_;
  const std::shared_ptr<Logger> logger_;
  const MediaSupervisorOptions options_;

  mutable Mutex status_mu_;
  std::map<std::string, std::string> statuses_ GUARDED_BY(status_mu_);
  // The last status written to the log.
  std::map<std::string, std::string> last_logged_ GUARDED_BY(status_mu_);

  Mutex setup_mu_;  // one setup command at a time, across all categories

  Mutex mu_;  // Start and Stop
  std::optional<ChildStopSource> cancel_ GUARDED_BY(mu_);
  std::jthread coordinator_ GUARDED_BY(mu_);  // joined: every category task has ended
};

// Loads the profile catalog from the repository directory (and the custom
// profile directory); a load failure is returned and no supervisor is made.
Result<std::unique_ptr<MediaSupervisor>> new_media_supervisor(const Config& config,
                                                              const std::string& repo,
                                                              std::shared_ptr<EventQueue> events,
                                                              std::shared_ptr<Logger> logger,
                                                              MediaSupervisorOptions options = {});

// Where a category's command output goes: each write becomes "media.output"
// events of at most kMediaOutputChunk bytes, in order, cut without regard to
// line ends. Events that the full queue cannot take are dropped.
class MediaOutput {
 public:
  MediaOutput(MediaSupervisor& supervisor, std::string category)
      : supervisor_(supervisor), category_(std::move(category)) {}
  // Always takes all of `bytes`.
  std::size_t write(std::string_view bytes);

 private:
  MediaSupervisor& supervisor_;
  std::string category_;
};

}  // namespace trundled
