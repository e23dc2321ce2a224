#include "rover/trundled/management/management.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "rover/trundled/base/files.h"
#include "rover/trundled/base/json_reader.h"
#include "rover/trundled/base/queue.h"
#include "rover/trundled/base/stop.h"
#include "rover/trundled/base/subprocess.h"
#include "rover/trundled/base/task_loop.h"
#include "rover/trundled/base/thread_name.h"
#include "rover/trundled/control/ws_client.h"
#include "rover/trundled/media/supervisor.h"
#include "rover/trundled/platform/websocket.h"
#include "rover/trundled/telemetry/host_stats.h"

namespace trundled {

Result<ManagementCommand> decode_management_command(std::string_view text) {
  return decode_message<ManagementCommand>(text, [](ObjectReader& r, ManagementCommand& c) {
    r.text("type", c.type);
    r.text("id", c.id);
    // Any JSON value is kept as its text; only absence is empty.
    if (const Json* config = find_member_ci(r.self(), "config")) c.config = config->dump();
    r.object("reboot", c.reboot,
             [](ObjectReader& p, RebootPayload& v) { p.integer("delayMs", v.delay_ms); });
    r.text("category", c.category);
    r.object("profile", c.profile, [](ObjectReader& p, MediaProfile& v) {
      p.text("id", v.id);
      p.text("name", v.name);
      p.text("description", v.description);
      p.text("setup", v.setup);
      p.text("run", v.run);
    });
  });
}

Duration management_action_delay(const std::optional<RebootPayload>& reboot) {
  using std::chrono::milliseconds;
  if (!reboot || reboot->delay_ms < 1) return milliseconds(300);
  return milliseconds(std::clamp<int64_t>(reboot->delay_ms, 50, 5000));
}

Json management_ack(const std::string& id, const Error& error) {
  Json ack = {{"type", "ack"}, {"id", id}, {"status", error ? "error" : "ok"}};
  if (!error.message().empty()) ack["error"] = error.message();
  return ack;
}

std::optional<std::string> read_update_status(const std::string& path, bool* too_large) {
  auto text = read_file(path, kUpdateStatusLimit);
  if (too_large != nullptr) *too_large = !text && is_too_large(text.error());
  if (!text || !json_parse(*text)) return std::nullopt;
  return json_compact_text(*text);
}

ManagementClient::ManagementClient(const Config& config, std::string config_path,
                                   std::shared_ptr<EventQueue> events,
                                   std::shared_ptr<Logger> logger, std::function<void()> restart,
                                   ManagementOptions options)
    : cfg_(config),
      config_path_(std::move(config_path)),
      events_(std::move(events)),
      log_(logger ? std::move(logger) : std::make_shared<Logger>("", [](std::string_view) {})),
      restart_(std::move(restart)),
      opts_(std::move(options)),
      clock_(opts_.clock != nullptr ? *opts_.clock : system_clock()) {}

ManagementClient::~ManagementClient() {
  std::vector<std::jthread> actions;
  {
    MutexLock lock(actions_mu_);
    actions = std::move(actions_);
  }
  // Each action stops waiting for its program (which goes on) and is joined.
}

void ManagementClient::set_media(MediaSupervisor* media) { media_ = media; }

void ManagementClient::set_repository(std::string repo) { repo_ = std::move(repo); }

bool ManagementClient::set_runtime(std::shared_ptr<WSClient> runtime, MediaSupervisor* media) {
  MutexLock lock(mu_);
  if (stopping_) {
    if (!runtime) return false;
    if (Error err = runtime->prepare_shutdown())
      log_->logf("management: refused control client: {}", err.message());
    return false;
  }
  runtime_ = std::move(runtime);
  if (media != nullptr) media_ = media;
  return true;
}

void ManagementClient::clear_runtime(const WSClient* runtime) {
  MutexLock lock(mu_);
  if (runtime_.get() == runtime) runtime_.reset();
}

void ManagementClient::emit(std::string name, Json data) {
  publish_event(events_.get(), clock_, std::move(name), std::move(data));
}

Json ManagementClient::profile_catalog() const {
  auto catalog = load_media_profiles(repo_, opts_.custom_profile_dir);
  if (!catalog) {
    log_->logf("profile catalog: {}", catalog.error().message());
    return Json::object();
  }
  return catalog_json(*catalog);
}

std::string ManagementClient::media_status_text() const {
  MediaSupervisor* media = media_.load();
  if (media == nullptr) return "null";
  Json status = Json::object();  // a std::map: categories in alphabetical order
  for (const auto& [category, text] : media->status()) status[category] = text;
  return json_compact(status);
}

std::string ManagementClient::hello_text() const {
  // Members in alphabetical order of key; the schema and the update status
  // are embedded as the JSON they are.
  std::optional<std::string> update = update_status();
  std::string hello = "{\"config\":" + json_compact(to_json(cfg_));
  hello += ",\"mediaStatus\":" + media_status_text();
  hello += ",\"name\":" + json_compact(Json(cfg_.name));
  hello += ",\"profiles\":" + json_compact(profile_catalog());
  hello += ",\"schema\":" + configuration_schema_document();
  hello += ",\"type\":\"hello\",\"updateStatus\":" + update.value_or("null") + "}";
  return hello;
}

void ManagementClient::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    Error err = connect(stop);
    if (err && !stop.stop_requested()) log_->logf("management connection: {}", err.message());
    if (!sleep_for(stop, opts_.reconnect_pause.chrono())) return;
  }
}

WebSocketSession::Options ManagementClient::session_options() const {
  return {opts_.dial_timeout, opts_.read_limit, opts_.ping_every, opts_.ping_timeout, "mgmt-io"};
}

namespace {

// Hands the received commands to the command loop until the connection is
// left; the I/O thread posts through it, the leaving closes it before the
// loop goes.
class CommandLane {
 public:
  explicit CommandLane(Executor* loop) : loop_(loop) {}
  void post(std::function<void()> fn) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (loop_ != nullptr) loop_->post(std::move(fn));
  }
  void close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    loop_ = nullptr;
  }

 private:
  Mutex mu_;
  Executor* loop_ GUARDED_BY(mu_);
};

}  // namespace

Error ManagementClient::connect(std::stop_token stop) {
  ChildStopSource conn_stop(stop);
  const std::stop_token token = conn_stop.token();

  // The keepalive, the command loop and the event forwarder report the end
  // of the connection; the first report is all that matters, later ones may
  // drop.
  BoundedQueue<Error> errors(3);
  auto dialed = WebSocketSession::dial(cfg_.server.management, session_options(), errors, token);
  if (!dialed) return dialed.error();
  std::unique_ptr<WebSocketSession> session = std::move(*dialed);
  WebSocketConnection& c = session->connection();
  if (Error err = c.send_text(hello_text())) return err;

  // The commands, one at a time in arrival order, on a thread of their own.
  auto commands = std::make_unique<TaskLoop>("mgmt-command");
  CommandLane lane(commands.get());
  std::atomic<bool> forwarding{false};  // an event forwarding is queued on the I/O thread
  // Leaving, whichever way: events stay in the shared queue for the next
  // connection, the closing handshake (or our answer to the server's close)
  // gets a brief chance unless the daemon stops, then the command under way
  // ends and the loop goes before the connection, whose I/O thread is joined
  // last.
  EventQueue& events = *events_;
  SessionLeave leave(
      session, {stop, 1000, "", opts_.close_timeout}, log_.get(),
      [&events] { events.set_on_push(nullptr); },
      [&] {
        conn_stop.request_stop();
        lane.close();
        commands.reset();
      });

  session->keep_alive();
  forward_events_on_loop(c, forwarding, *session);
  WebSocketSession* s = session.get();
  // A command that failed to decode or whose acknowledgement failed ends
  // the connection: the commands behind it are not run.
  auto failed = std::make_shared<bool>(false);  // on the command loop only
  c.deliver_to([this, &lane, s, &c, token, failed](Result<std::string> message) {
    if (!message) return s->report(message.error());
    lane.post([this, s, &c, token, failed, text = std::move(*message)] {
      if (*failed) return;
      if (Error err = take_command(token, c, text)) {
        *failed = true;
        s->report(std::move(err));
      }
    });
  });
  return report_until_error(stop, token, *session);
}

Error ManagementClient::take_command(std::stop_token connection, WebSocketConnection& conn,
                                     const std::string& message) {
  auto command = decode_management_command(message);
  if (!command) return command.error();
  if (command->id.empty()) return {};
  Outcome outcome = execute(connection, *command);
  const Error sent = send_json(conn, management_ack(command->id, outcome.error));
  // The acknowledgement goes first; the action (which may end this process)
  // follows whether it arrived or not, once the pong that follows it came,
  // the ping timed out or the connection ends.
  if (outcome.follow_up && !sent) {
    auto answered = std::make_shared<BoundedQueue<Error>>(1);
    conn.ping_then(opts_.ping_timeout,
                   [answered](Error err) { answered->try_push(std::move(err)); });
    answered->pop_for(connection, opts_.ping_timeout.chrono());
  }
  if (outcome.follow_up) outcome.follow_up();
  return sent;
}

void ManagementClient::forward_events_on_loop(WebSocketConnection& conn,
                                              std::atomic<bool>& forwarding,
                                              WebSocketSession& session) {
  // The only consumer of the shared queue. A push asks the I/O thread to send
  // what is queued, unless it is asked already; the send only queues the
  // message there. An event whose send fails is lost.
  EventQueue& events = *events_;
  auto forward = [&events, &conn, &forwarding, &session] {
    if (forwarding.exchange(true)) return;
    conn.post([&events, &conn, &forwarding, &session] {
      forwarding = false;
      while (auto event = events.try_pop()) {
        if (Error err = conn.send_text(json_compact(event->to_json()))) {
          session.report(std::move(err));
          return;
        }
      }
    });
  };
  events.set_on_push(forward);
  forward();  // what waited for this connection
}

Error ManagementClient::report_until_error(std::stop_token stop, std::stop_token connection,
                                           WebSocketSession& session) {
  // Host statistics every report period, and the update status when it
  // changed (each connection sends a valid one once at least). A collection
  // that overruns is followed at once by the next; the ticks it missed are
  // dropped. A failed send ends the reports, not the connection: its end
  // comes from the keepalive or the command loop.
  std::optional<NetworkRateSample> sample;  // each connection starts without one
  std::optional<std::string> last_status;
  bool reporting = true;
  auto next = std::chrono::steady_clock::now();
  std::optional<Error> first = session.await_first_error(stop, [&]() -> std::optional<Duration> {
    if (reporting) reporting = report(connection, session.connection(), sample, last_status);
    if (!reporting) return std::nullopt;
    next += opts_.report_every.chrono();
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    return Duration(next - now);
  });
  if (first) return *first;
  return canceled_error();
}

bool ManagementClient::report(std::stop_token stop, WebSocketConnection& conn,
                              std::optional<NetworkRateSample>& sample,
                              std::optional<std::string>& last_status) {
  HostStats stats = collect_host_stats(stop, opts_.telemetry);
  if (stop.stop_requested()) return false;
  sample = apply_network_throughput(stats.wifi ? &*stats.wifi : nullptr, sample);
  Json message = {{"type", "hostStats"}, {"ts", clock_.unix_millis()}, {"stats", stats.to_json()}};
  if (Error err = send_json(conn, message)) {
    log_->logf("host stats send failed: {}", err.message());
    return false;
  }
  std::optional<std::string> status = update_status();
  if (!status || status == last_status) return true;
  if (conn.send_text("{\"status\":" + *status + ",\"type\":\"updateStatus\"}")) return false;
  last_status = std::move(status);
  return true;
}

std::optional<std::string> ManagementClient::update_status() const {
  bool too_large = false;
  std::optional<std::string> status = read_update_status(opts_.update_status_path, &too_large);
  if (status_too_large_.exchange(too_large) != too_large && too_large)
    log_->logf("update status {} is larger than {} bytes: not sent", opts_.update_status_path,
               kUpdateStatusLimit);
  return status;
}

ManagementClient::Outcome ManagementClient::execute(std::stop_token connection,
                                                    const ManagementCommand& command) {
  MutexLock lock(mu_);
  if (stopping_) return {{}, Error("management action already pending")};
  // The save stands (the file is in place); the operator should still know.
  auto log_unsynced = [this, &command](const Error& err) {
    log_->logf("{}: {}", command.type, err.message());
  };

  if (command.type == "profile.set") {
    if (!command.profile) return {{}, Error("profile required")};
    if (Error err = save_custom_profile(command.category, *command.profile,
                                        opts_.custom_profile_dir, log_unsynced))
      return {{}, err};
    stopping_ = true;
    // The new profile needs the restart even when control did not stop cleanly.
    if (Error err = prepare_runtime_shutdown()) log_->logf("{}: {}", command.type, err.message());
    return {restart_, {}};
  }

  std::optional<Config> next;
  if (command.type == "config.set") {
    auto decoded = decode_config(command.config);
    if (!decoded) return {{}, decoded.error()};
    next = std::move(*decoded);
  } else if (command.type != "reboot" && command.type != "update") {
    return {{}, Error("unsupported management command: " + command.type)};
  }

  if (Error err = prepare_runtime_shutdown()) {
    resume_runtime();
    return {{}, err};
  }

  if (next) {
    // Takes effect through the restart; nothing changes in this process.
    if (Error err = save_config(config_path_, *next, log_unsynced)) {
      resume_runtime();
      return {{}, err};
    }
    stopping_ = true;
    return {restart_, {}};
  }

  std::vector<std::string> argv =
      command.type == "reboot" ? opts_.reboot_command : opts_.update_command;
  if (auto found = look_path(argv.at(0)); !found) {
    resume_runtime();
    return {{}, found.error()};
  }
  stopping_ = true;
  const Duration delay = management_action_delay(command.reboot);
  auto start = [this, connection, type = command.type, argv = std::move(argv), delay] {
    MutexLock actions(actions_mu_);
    actions_.emplace_back([this, connection, type, argv, delay](std::stop_token own) {
      name_this_thread("mgmt-action");
      run_system_action(own, connection, type, argv, delay);
    });
  };
  return {start, {}};
}

Error ManagementClient::prepare_runtime_shutdown() {
  return runtime_ ? runtime_->prepare_shutdown() : Error();
}

void ManagementClient::resume_runtime() {
  if (runtime_) runtime_->resume_control();
}

void ManagementClient::run_system_action(std::stop_token own, std::stop_token connection,
                                         std::string type, std::vector<std::string> argv,
                                         Duration delay) {
  // A broken connection (or the daemon stopping) only shortens the delay.
  {
    ChildStopSource wait(connection);
    std::stop_callback ending(own, [&wait] { wait.request_stop(); });
    sleep_for(wait.token(), delay.chrono());
  }
  emit("system." + type + "Starting");
  ProcessSpec spec;
  spec.argv = std::move(argv);
  std::optional<ProcessExit> exit = run_to_end_unless_stopped(spec, own);
  if (!exit) return;  // the daemon is stopping (the package's restart of the service, say)
  if (!exit->error) {
    // A reboot under way takes the board; an update that ended well without
    // restarting the daemon (nothing to install, or no service manager to
    // restart it) leaves it to the daemon: its restart runs the newest
    // installed program, so control never stays stopped.
    if (type == "update") {
      log_->log("management update finished without a restart of the daemon: restarting");
      restart_();
    }
    return;
  }
  const std::string message = exit->error.message();
  log_->logf("management {} failed: {}", type, message);
  emit("system." + type + "Failed", {{"error", message}});
  MutexLock lock(mu_);
  stopping_ = false;
  resume_runtime();
}

}  // namespace trundled
