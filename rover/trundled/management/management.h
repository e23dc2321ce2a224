#pragma once
// The management channel: the daemon's second WebSocket link to the control
// server, for maintenance and health. It greets the server with the
// configuration, its schema, the media profiles and statuses, forwards every
// event of the shared event queue, reports the board's health every second
// and the update status when it changes, and carries out the four management
// commands (replace the configuration, store a custom media profile, reboot,
// self-update), each of which ends the daemon's normal work. It is
// independent of the robot: it runs before the hardware is up and stays up
// when the hardware fails.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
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
#include "rover/trundled/base/json.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/base/mutex.h"
#include "rover/trundled/base/queue.h"
#include "rover/trundled/config/config.h"
#include "rover/trundled/media/profiles.h"
#include "rover/trundled/platform/websocket_session.h"
#include "rover/trundled/telemetry/sources.h"
#include "rover/trundled/telemetry/wifi_stats.h"

namespace trundled {

class MediaSupervisor;
class WSClient;

inline constexpr const char* kUpdateStatusPath = "/var/lib/trundled/update-status.json";
inline constexpr const char* kSelfUpdateProgram = "/usr/local/sbin/trundled-self-update";

// "reboot": {"delayMs": 1500} of a reboot or update command.
struct RebootPayload {
  int64_t delay_ms = 0;
};

// A command from the server. Unknown members are ignored and member names
// are matched without regard to letter case.
struct ManagementCommand {
  std::string type;    // "config.set", "profile.set", "reboot", "update"
  std::string id;      // echoed in the acknowledgement; none means "ignore"
  std::string config;  // the "config" value as JSON text; empty when absent
  std::optional<RebootPayload> reboot;
  std::string category;
  std::optional<MediaProfile> profile;
};

Result<ManagementCommand> decode_management_command(std::string_view text);

// How long a reboot or update waits after its acknowledgement: 300 ms without
// a positive delay, otherwise the delay clamped to 50 ms .. 5 s.
Duration management_action_delay(const std::optional<RebootPayload>& reboot);

// {"type":"ack","id":...,"status":"ok"|"error"[,"error":...]}
Json management_ack(const std::string& id, const Error& error);

// The largest update status file taken: the status is a small JSON object,
// and it goes into every hello.
inline constexpr std::size_t kUpdateStatusLimit = 64 * 1024;

// The update status file's content when it can be read, holds at most
// kUpdateStatusLimit bytes and is valid JSON. A larger file counts as no
// status and sets `too_large` (when given).
std::optional<std::string> read_update_status(const std::string& path, bool* too_large = nullptr);

// Every delay, path and program of the channel; the defaults are the daemon's.
struct ManagementOptions {
  Duration reconnect_pause = std::chrono::seconds(2);
  Duration dial_timeout = std::chrono::seconds(10);
  std::size_t read_limit = 1 << 20;
  Duration ping_every = std::chrono::seconds(15);
  Duration ping_timeout = std::chrono::seconds(5);
  // How long the end of a connection may wait for the closing handshake, or
  // for our answer to the server's close to go out.
  Duration close_timeout = std::chrono::milliseconds(500);
  Duration report_every = std::chrono::seconds(1);
  std::string update_status_path = kUpdateStatusPath;
  std::string custom_profile_dir = kCustomProfileDir;
  // argv of the reboot and of the self-update; argv[0] is looked up as the
  // program runner does.
  std::vector<std::string> reboot_command = {"systemctl", "reboot"};
  std::vector<std::string> update_command = {kSelfUpdateProgram};
  TelemetrySources telemetry;
  const Clock* clock = nullptr;  // the system clock when null
};

class ManagementClient {
 public:
  // `restart` asks the process to restart (it stops the daemon's run);
  // `config` must outlive the channel, which keeps it by reference.
  ManagementClient(const Config& config, std::string config_path,
                   std::shared_ptr<EventQueue> events, std::shared_ptr<Logger> logger,
                   std::function<void()> restart, ManagementOptions options = {});
  // Stops waiting for reboot and update programs (which go on) and joins
  // their tasks.
  ~ManagementClient();
  ManagementClient(const ManagementClient&) = delete;
  ManagementClient& operator=(const ManagementClient&) = delete;

  // Before Run: the media supervisor (may be null) and the repository whose
  // media profiles the hello lists.
  void set_media(MediaSupervisor* media);
  void set_repository(std::string repo);

  // Hands over the control client of a hardware bring-up. While a restart,
  // reboot or update is under way the client is shut down at once and
  // refused (false). clear_runtime forgets it again when the hardware goes.
  bool set_runtime(std::shared_ptr<WSClient> runtime, MediaSupervisor* media) EXCLUDES(mu_);
  void clear_runtime(const WSClient* runtime) EXCLUDES(mu_);

  // Keeps the channel connected until `stop`, pausing between connections.
  void run(std::stop_token stop);
  // One connection from dial to tear-down; returns what ended it.
  Error connect(std::stop_token stop);

  // Publishes an event on the shared queue without waiting; dropped when full.
  void emit(std::string name, Json data = {});

  // Decides one command. The follow-up (when set) runs after the
  // acknowledgement was written; the error is the acknowledgement's.
  struct Outcome {
    std::function<void()> follow_up;
    Error error;
  };
  Outcome execute(std::stop_token connection, const ManagementCommand& command) EXCLUDES(mu_);

  // The hello as the next connection sends it (compact JSON text).
  std::string hello_text() const;

 private:
  // A connection's tasks: the commands (on a loop of their own, never on the
  // I/O thread: they stop control, write files and start programs), the
  // events (on its I/O thread) and the reports (on the thread that dialled,
  // until the first error of the others, which it returns).
  WebSocketSession::Options session_options() const;
  // One received command, on the command loop; an error ends the connection.
  Error take_command(std::stop_token connection, WebSocketConnection& conn,
                     const std::string& message);
  void forward_events_on_loop(WebSocketConnection& conn, std::atomic<bool>& forwarding,
                              WebSocketSession& session);
  Error report_until_error(std::stop_token stop, std::stop_token connection,
                           WebSocketSession& session);
  // One report; false when a send failed.
  bool report(std::stop_token stop, WebSocketConnection& conn,
              std::optional<NetworkRateSample>& sample, std::optional<std::string>& last_status);
  Json profile_catalog() const;
  std::string media_status_text() const;
  // The update status, with one log line when the file becomes too large.
  std::optional<std::string> update_status() const;

  // Shuts control down for an accepted command.
  Error prepare_runtime_shutdown() REQUIRES(mu_);
  void resume_runtime() REQUIRES(mu_);
  // The task of an accepted reboot or update.
  void run_system_action(std::stop_token own, std::stop_token connection, std::string type,
                         std::vector<std::string> argv, Duration delay) EXCLUDES(mu_);

  const Config& cfg_;  // the daemon's, which outlives the channel
  const std::string config_path_;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<Logger> log_;
  std::function<void()> restart_;
  ManagementOptions opts_;
  const Clock& clock_;
  std::string repo_;
  std::atomic<MediaSupervisor*> media_{nullptr};       // set before Run, read for hellos
  mutable std::atomic<bool> status_too_large_{false};  // logged once until it is not

  // Decides commands one at a time and hands the control client over.
  Mutex mu_;
  std::shared_ptr<WSClient> runtime_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;

  Mutex actions_mu_;
  std::vector<std::jthread> actions_ GUARDED_BY(actions_mu_);
};

}  // namespace trundled
