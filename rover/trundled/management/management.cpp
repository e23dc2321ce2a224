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

Result<managementCommand> decodeManagementCommand(std::string_view text) {
  return decode_message<managementCommand>(text, [](ObjectReader& r, managementCommand& c) {
    r.text("type", c.type);
    r.text("id", c.id);
    // Any JSON value is kept as its text; only absence is empty.
    if (const Json* config = find_member_ci(r.self(), "config")) c.config = config->dump();
    r.object("reboot", c.reboot,
             [](ObjectReader& p, rebootPayload& v) { p.integer("delayMs", v.delayMs); });
    r.text("category", c.category);
    r.object("profile", c.profile, [](ObjectReader& p, MediaProfile& v) {
      p.text("id", v.ID);
      p.text("name", v.Name);
      p.text("description", v.Description);
      p.text("setup", v.Setup);
      p.text("run", v.Run);
    });
  });
}

Duration managementActionDelay(const std::optional<rebootPayload>& reboot) {
  using std::chrono::milliseconds;
  if (!reboot || reboot->delayMs < 1) return milliseconds(300);
  return milliseconds(std::clamp<int64_t>(reboot->delayMs, 50, 5000));
}

Json managementAck(const std::string& id, const Error& error) {
  Json ack = {{"type", "ack"}, {"id", id}, {"status", error ? "error" : "ok"}};
  if (!error.message().empty()) ack["error"] = error.message();
  return ack;
}

std::optional<std::string> readUpdateStatus(const std::string& path, bool* tooLarge) {
  auto text = read_file(path, kUpdateStatusLimit);
  if (tooLarge != nullptr) *tooLarge = !text && is_too_large(text.error());
  if (!text || !json_parse(*text)) return std::nullopt;
  return json_compact_text(*text);
}

ManagementClient::ManagementClient(const Config& config, std::string configPath,
                                   std::shared_ptr<EventQueue> events,
                                   std::shared_ptr<Logger> logger, std::function<void()> restart,
                                   ManagementOptions options)
    : cfg_(config),
      configPath_(std::move(configPath)),
      events_(std::move(events)),
      log_(logger ? std::move(logger) : std::make_shared<Logger>("", [](std::string_view) {})),
      restart_(std::move(restart)),
      opts_(std::move(options)),
      clock_(opts_.clock != nullptr ? *opts_.clock : system_clock()) {}

ManagementClient::~ManagementClient() {
  std::vector<std::jthread> actions;
  {
    MutexLock lock(actionsMu_);
    actions = std::move(actions_);
  }
  // Each action stops waiting for its program (which goes on) and is joined.
}

void ManagementClient::SetMedia(MediaSupervisor* media) { media_ = media; }

void ManagementClient::SetRepository(std::string repo) { repo_ = std::move(repo); }

bool ManagementClient::SetRuntime(std::shared_ptr<WSClient> runtime, MediaSupervisor* media) {
  MutexLock lock(mu_);
  if (stopping_) {
    if (!runtime) return false;
    if (Error err = runtime->PrepareShutdown())
      log_->logf("management: refused control client: {}", err.message());
    return false;
  }
  runtime_ = std::move(runtime);
  if (media != nullptr) media_ = media;
  return true;
}

void ManagementClient::ClearRuntime(const WSClient* runtime) {
  MutexLock lock(mu_);
  if (runtime_.get() == runtime) runtime_.reset();
}

void ManagementClient::emit(std::string name, Json data) {
  publish_event(events_.get(), clock_, std::move(name), std::move(data));
}

Json ManagementClient::profileCatalog() const {
  auto catalog = LoadMediaProfiles(repo_, opts_.customProfileDir);
  if (!catalog) {
    log_->logf("profile catalog: {}", catalog.error().message());
    return Json::object();
  }
  return CatalogJSON(*catalog);
}

std::string ManagementClient::mediaStatusText() const {
  MediaSupervisor* media = media_.load();
  if (media == nullptr) return "null";
  Json status = Json::object();  // a std::map: categories in alphabetical order
  for (const auto& [category, text] : media->Status()) status[category] = text;
  return json_compact(status);
}

std::string ManagementClient::helloText() const {
  // Members in alphabetical order of key; the schema and the update status
  // are embedded as the JSON they are.
  std::optional<std::string> update = update_status();
  std::string hello = "{\"config\":" + json_compact(ToJSON(cfg_));
  hello += ",\"mediaStatus\":" + mediaStatusText();
  hello += ",\"name\":" + json_compact(Json(cfg_.Name));
  hello += ",\"profiles\":" + json_compact(profileCatalog());
  hello += ",\"schema\":" + ConfigurationSchemaDocument();
  hello += ",\"type\":\"hello\",\"updateStatus\":" + update.value_or("null") + "}";
  return hello;
}

void ManagementClient::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    Error err = connect(stop);
    if (err && !stop.stop_requested()) log_->logf("management connection: {}", err.message());
    if (!sleep_for(stop, opts_.reconnectPause.chrono())) return;
  }
}

WebSocketSession::Options ManagementClient::session_options() const {
  return {opts_.dialTimeout, opts_.readLimit, opts_.pingEvery, opts_.pingTimeout, "mgmt-io"};
}

namespace {

// Hands the received commands to the command loop until the connection is
// left; the I/O thread posts through it, the leaving closes it before the
// loop goes.
class CommandLane {
 public:
  explicit CommandLane(TaskLoop* loop) : loop_(loop) {}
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
  TaskLoop* loop_ GUARDED_BY(mu_);
};

}  // namespace

Error ManagementClient::connect(std::stop_token stop) {
  ChildStopSource connStop(stop);
  const std::stop_token token = connStop.token();

  // The keepalive, the command loop and the event forwarder report the end
  // of the connection; the first report is all that matters, later ones may
  // drop.
  BoundedQueue<Error> errors(3);
  auto dialed = WebSocketSession::dial(cfg_.Server.Management, session_options(), errors, token);
  if (!dialed) return dialed.error();
  std::unique_ptr<WebSocketSession> session = std::move(*dialed);
  WebSocketConnection& c = session->connection();
  if (Error err = c.send_text(helloText())) return err;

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
      session, {stop, 1000, "", opts_.closeTimeout}, log_.get(),
      [&events] { events.set_on_push(nullptr); },
      [&] {
        connStop.request_stop();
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
  auto command = decodeManagementCommand(message);
  if (!command) return command.error();
  if (command->id.empty()) return {};
  Outcome outcome = execute(connection, *command);
  const Error sent = send_json(conn, managementAck(command->id, outcome.error));
  // The acknowledgement goes first; the action (which may end this process)
  // follows whether it arrived or not, once the pong that follows it came,
  // the ping timed out or the connection ends.
  if (outcome.followUp && !sent) {
    auto answered = std::make_shared<BoundedQueue<Error>>(1);
    conn.ping_then(opts_.pingTimeout,
                   [answered](Error err) { answered->try_push(std::move(err)); });
    answered->pop_for(connection, opts_.pingTimeout.chrono());
  }
  if (outcome.followUp) outcome.followUp();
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
  std::optional<networkRateSample> sample;  // each connection starts without one
  std::optional<std::string> lastStatus;
  bool reporting = true;
  auto next = std::chrono::steady_clock::now();
  std::optional<Error> first = session.await_first_error(stop, [&]() -> std::optional<Duration> {
    if (reporting) reporting = report(connection, session.connection(), sample, lastStatus);
    if (!reporting) return std::nullopt;
    next += opts_.reportEvery.chrono();
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    return Duration(next - now);
  });
  if (first) return *first;
  return canceled_error();
}

bool ManagementClient::report(std::stop_token stop, WebSocketConnection& conn,
                              std::optional<networkRateSample>& sample,
                              std::optional<std::string>& lastStatus) {
  HostStats stats = CollectHostStats(stop, opts_.telemetry);
  if (stop.stop_requested()) return false;
  sample = applyNetworkThroughput(stats.wifi ? &*stats.wifi : nullptr, sample);
  Json message = {{"type", "hostStats"}, {"ts", clock_.unix_millis()}, {"stats", stats.toJSON()}};
  if (Error err = send_json(conn, message)) {
    log_->logf("host stats send failed: {}", err.message());
    return false;
  }
  std::optional<std::string> status = update_status();
  if (!status || status == lastStatus) return true;
  if (conn.send_text("{\"status\":" + *status + ",\"type\":\"updateStatus\"}")) return false;
  lastStatus = std::move(status);
  return true;
}

std::optional<std::string> ManagementClient::update_status() const {
  bool tooLarge = false;
  std::optional<std::string> status = readUpdateStatus(opts_.updateStatusPath, &tooLarge);
  if (statusTooLarge_.exchange(tooLarge) != tooLarge && tooLarge)
    log_->logf("update status {} is larger than {} bytes: not sent", opts_.updateStatusPath,
               kUpdateStatusLimit);
  return status;
}

ManagementClient::Outcome ManagementClient::execute(std::stop_token connection,
                                                    const managementCommand& command) {
  MutexLock lock(mu_);
  if (stopping_) return {{}, Error("management action already pending")};
  // The save stands (the file is in place); the operator should still know.
  auto logUnsynced = [this, &command](const Error& err) {
    log_->logf("{}: {}", command.type, err.message());
  };

  if (command.type == "profile.set") {
    if (!command.profile) return {{}, Error("profile required")};
    if (Error err = SaveCustomProfile(command.category, *command.profile, opts_.customProfileDir,
                                      logUnsynced))
      return {{}, err};
    stopping_ = true;
    // The new profile needs the restart even when control did not stop cleanly.
    if (Error err = prepareRuntimeShutdown()) log_->logf("{}: {}", command.type, err.message());
    return {restart_, {}};
  }

  std::optional<Config> next;
  if (command.type == "config.set") {
    auto decoded = DecodeConfig(command.config);
    if (!decoded) return {{}, decoded.error()};
    next = std::move(*decoded);
  } else if (command.type != "reboot" && command.type != "update") {
    return {{}, Error("unsupported management command: " + command.type)};
  }

  if (Error err = prepareRuntimeShutdown()) {
    resumeRuntime();
    return {{}, err};
  }

  if (next) {
    // Takes effect through the restart; nothing changes in this process.
    if (Error err = SaveConfig(configPath_, *next, logUnsynced)) {
      resumeRuntime();
      return {{}, err};
    }
    stopping_ = true;
    return {restart_, {}};
  }

  std::vector<std::string> argv =
      command.type == "reboot" ? opts_.rebootCommand : opts_.updateCommand;
  if (auto found = look_path(argv.at(0)); !found) {
    resumeRuntime();
    return {{}, found.error()};
  }
  stopping_ = true;
  const Duration delay = managementActionDelay(command.reboot);
  auto start = [this, connection, type = command.type, argv = std::move(argv), delay] {
    MutexLock actions(actionsMu_);
    actions_.emplace_back([this, connection, type, argv, delay](std::stop_token own) {
      name_this_thread("mgmt-action");
      runSystemAction(own, connection, type, argv, delay);
    });
  };
  return {start, {}};
}

Error ManagementClient::prepareRuntimeShutdown() {
  return runtime_ ? runtime_->PrepareShutdown() : Error();
}

void ManagementClient::resumeRuntime() {
  if (runtime_) runtime_->ResumeControl();
}

void ManagementClient::runSystemAction(std::stop_token own, std::stop_token connection,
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
  resumeRuntime();
}

}  // namespace trundled
