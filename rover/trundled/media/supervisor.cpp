#include "rover/trundled/media/supervisor.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "rover/trundled/base/files.h"
#include "rover/trundled/base/subprocess.h"
#include "rover/trundled/base/thread_name.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace trundled {

namespace {

constexpr std::string_view kStatusEvent = "media.status";
constexpr std::string_view kOutputEvent = "media.output";

// The selected profile of one category.
struct Selection {
  std::string category;
  bool enabled;
  std::string profile;
};

// In the fixed category order.
std::vector<Selection> selections(const MediaConfig& media) {
  return {
      {"video", media.video.enabled, media.video.profile},
      {"audioCapture", media.audio_capture.enabled, media.audio_capture.profile},
      {"audioPlayback", media.audio_playback.enabled, media.audio_playback.profile},
  };
}

const char* switch_text(bool on) { return on ? "true" : "false"; }

// Statuses that come with every start of a command; the log leaves them out.
bool routine_status(std::string_view message) { return message == "running" || message == "setup"; }

}  // namespace

Result<std::unique_ptr<MediaSupervisor>> new_media_supervisor(const Config& config,
                                                              const std::string& repo,
                                                              std::shared_ptr<EventQueue> events,
                                                              std::shared_ptr<Logger> logger,
                                                              MediaSupervisorOptions options) {
  Result<MediaCatalog> catalog = load_media_profiles(repo, options.custom_profile_dir);
  if (!catalog) return catalog.error();
  return std::unique_ptr<MediaSupervisor>(
      new MediaSupervisor(config, repo, std::move(catalog).value(), std::move(events),
                          std::move(logger), std::move(options)));
}

MediaSupervisor::MediaSupervisor(const Config& config, std::string repo, MediaCatalog profiles,
                                 std::shared_ptr<EventQueue> events, std::shared_ptr<Logger> logger,
                                 MediaSupervisorOptions options)
    : media_(config.media),
      name_(config.name),
      server_host_(config.server.host),
      repo_(std::move(repo)),
      profiles_(std::move(profiles)),
      events_(std::move(events)),
      logger_(std::move(logger)),
      options_(std::move(options)) {}

MediaSupervisor::~MediaSupervisor() { stop(); }

void MediaSupervisor::start(std::stop_token stop) {
  MutexLock lock(mu_);
  if (cancel_) return;
  cancel_.emplace(std::move(stop));
  coordinator_ = std::jthread([this, token = cancel_->token()] {
    name_this_thread("media");
    coordinate(token);
  });
}

void MediaSupervisor::stop() {
  MutexLock lock(mu_);
  if (!cancel_) return;
  cancel_->request_stop();
  if (coordinator_.joinable()) coordinator_.join();
  cancel_.reset();
}

std::map<std::string, std::string> MediaSupervisor::status() const {
  MutexLock lock(status_mu_);
  return statuses_;
}

void MediaSupervisor::coordinate(std::stop_token stop) {
  std::vector<std::jthread> tasks;
  for (const Selection& selected : selections(media_)) {
    if (!selected.enabled) {
      emit(kStatusEvent, selected.category, "disabled");
      continue;
    }
    // The selection is captured by copy because the vector it comes from lives only as long as
    // this loop, while the threads run on. They watch the shared token, not the one each jthread
    // owns.
    tasks.emplace_back([this, stop, selected] {
      name_this_thread("media-" + selected.category);
      supervise(stop, selected.category, selected.profile);
    });
  }
  // The tasks are joined here, as they go out of scope.
}

void MediaSupervisor::supervise(std::stop_token stop, const std::string& category,
                                const std::string& id) {
  auto status = [&](std::string_view message) { emit(kStatusEvent, category, message); };

  const MediaProfile* profile = nullptr;
  if (auto list = profiles_.find(category); list != profiles_.end()) {
    auto found = std::find_if(list->second.begin(), list->second.end(),
                              [&](const MediaProfile& p) { return p.id == id; });
    if (found != list->second.end()) profile = &*found;
  }
  if (profile == nullptr) return status("unknown profile: " + id);

  const std::string dir = options_.base_dir + "/" + category + "/" + id;
  if (Error err = make_dirs(dir, 0755)) return status(err.message());
  const std::vector<std::string> env = environment(dir);

  // Once per start of the supervisor, not before every restart.
  if (!profile->setup.empty()) {
    status("setup");
    Error err;
    {
      MutexLock lock(setup_mu_);
      err = command(stop, category, dir, env, profile->setup);
    }
    if (err) return status("setup failed: " + err.message());
  }

  const std::string delay = format_duration(options_.restart_delay);
  while (!stop.stop_requested()) {
    status("running");
    Error err = command(stop, category, dir, env, profile->run);
    if (stop.stop_requested()) break;
    status(fmt::format("exited ({}); retrying in {}", err ? err.message() : "<nil>", delay));
    sleep_for(stop, options_.restart_delay.chrono());
  }
  status("stopped");
}

Error MediaSupervisor::command(std::stop_token stop, const std::string& category,
                               const std::string& dir, const std::vector<std::string>& env,
                               const std::string& text) {
  ProcessSpec spec;
  spec.argv = {"/bin/bash", "-e", "-o", "pipefail", "-c", text};
  spec.env = env;
  spec.cwd = dir;
  spec.new_process_group = true;
  spec.kill_group = true;
  MediaOutput out(*this, category);
  MediaOutput err(*this, category);
  StreamOptions streams;
  streams.on_stdout = [&out](std::string_view chunk) { out.write(chunk); };
  streams.on_stderr = [&err](std::string_view chunk) { err.write(chunk); };
  streams.output_grace = options_.drain_limit;
  return run_streaming(spec, std::move(stop), streams).error;
}

std::vector<std::string> MediaSupervisor::environment(const std::string& dir) const {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    env.emplace_back(*entry);

  const MediaConfig& media = media_;
  const std::pair<const char*, std::string> added[] = {
      {"ROVER_AUDIO_INPUT_DEVICE", "rover_capture"},
      {"ROVER_AUDIO_OUTPUT_DEVICE", "rover_forward"},
      {"ROVER_NAME", name_},
      {"ROVER_SERVER_HOST", server_host_},
      {"ROVER_PROFILE_DIR", dir},
      {"ROVER_REPO_DIR", repo_},
      {"ROVER_VIDEO_DEVICE", media.video.device},
      {"ROVER_VIDEO_INPUT_FORMAT", media.video.input_format},
      {"ROVER_VIDEO_WIDTH", std::to_string(media.video.width)},
      {"ROVER_VIDEO_HEIGHT", std::to_string(media.video.height)},
      {"ROVER_VIDEO_FPS", std::to_string(media.video.fps)},
      {"ROVER_VIDEO_BITRATE", std::to_string(media.video.bitrate)},
      {"ROVER_VIDEO_INVERTED", switch_text(media.video.inverted)},
      {"ROVER_VIDEO_SENSOR_MODE", media.video.sensor_mode},
      {"ROVER_VIDEO_PUBLISH_URL", media.video.publish_url},
      {"ROVER_AUDIO_PUBLISH_URL", media.audio_capture.publish_url},
      {"ROVER_AUDIO_PLAYBACK_URL", media.audio_playback.forward_url},
      {"ROVER_AUDIO_SAMPLE_RATE", std::to_string(media.audio_capture.sample_rate)},
      {"ROVER_AUDIO_CHANNELS", std::to_string(media.audio_capture.channels)},
      {"ROVER_AUDIO_BITRATE", std::to_string(media.audio_capture.bitrate)},
      {"ROVER_AUDIO_NORMALIZE", switch_text(media.audio_playback.normalize)},
      {"ROVER_AUDIO_NORMALIZE_FILTER", media.audio_playback.normalize_filter},
  };
  // Appended after the daemon's own entries: where a name is in both, the
  // command sees the value here.
  for (const auto& [name, value] : added) env.push_back(std::string(name) + "=" + value);
  return env;
}

void MediaSupervisor::emit(std::string_view event, const std::string& category,
                           std::string_view message) {
  if (event == kStatusEvent) {
    bool log = false;
    {
      MutexLock lock(status_mu_);
      statuses_[category] = std::string(message);
      // A command that fails the same way again and again is logged once.
      if (!routine_status(message)) {
        std::string& last = last_logged_[category];
        log = last != message;
        last = std::string(message);
      }
    }
    if (log && logger_) logger_->logf("media {}: {}", category, message);
  }
  const Clock& clock = options_.clock != nullptr ? *options_.clock : system_clock();
  Json data = Json::object();
  data["category"] = category;
  data["message"] = std::string(message);
  // Never waits: a full queue drops the event (the status table above still
  // holds the latest status).
  publish_event(events_.get(), clock, std::string(event), std::move(data));
}

std::size_t MediaOutput::write(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += kMediaOutputChunk)
    supervisor_.emit(kOutputEvent, category_, bytes.substr(at, kMediaOutputChunk));
  return bytes.size();
}

}  // namespace trundled
