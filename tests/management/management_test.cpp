// The management channel against the loopback server: the hello, events,
// commands and their acknowledgements, the system actions and the periodic
// reports.

#include "rover/trundled/management/management.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "rover/trundled/base/files.h"
#include "rover/trundled/media/supervisor.h"
#include "tests/control/control_fakes.h"
#include "tests/support/support.h"
#include "tests/telemetry/board_fixture.h"
#include "tools/rover-console/console_server.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;

// A valid status file of exactly `size` bytes.
std::string padded_status(std::size_t size) {
  // The frame is 10 bytes long and index 8 lies between the two quotes of the empty value, so a
  // size of 13 gives {"pad":"xxx"}. A size below 10 would wrap around in the unsigned subtraction.
  const std::string frame = R"({"pad":""})";
  std::string text = frame;
  text.insert(8, size - frame.size(), 'x');
  return text;
}
using testing::eventually;
using testing::Rig;
using testing::TempDir;

// Whether the control client is stopped for a system action: a stopped
// client refuses to connect; otherwise it dials the rig's address, where
// nobody listens (the link-loss timers it starts are an hour long here).
bool control_stopped(Rig& rig) { return rig.client->run({}).message() == "trundled is stopping"; }

// With both delays at an hour neither runs out during a test, so writes on the fake robot port can
// be read as the effect of the management command.
WSClientOptions quiet_options() {
  WSClientOptions o = testing::fast_options();
  o.dock_seek_delay = std::chrono::hours(1);
  o.reboot_delay = std::chrono::hours(1);
  return o;
}

// A management client connected to an in-process server, with a control
// client on a fake robot port as its runtime.
struct Channel {
  // Builds everything but does not connect. Tests use the gap before start() to write status
  // files, queue events or attach a media supervisor, so that the first hello already finds them.
  explicit Channel(std::function<void(ManagementOptions&)> adjust = {}) {
    auto started = ConsoleServer::start({});
    // A constructor cannot use the fatal gtest assertions, which return from the function, so a
    // failed start is thrown.
    if (!started) throw std::runtime_error(started.error().message());
    server = std::move(*started);
    config = testing::test_config();
    // The server picks its address when it starts, so the URL goes into the configuration only
    // now, and before the file is written from it.
    testing::set_server_url(config, server->url("/rover"));
    config_path = dir.write("trundled.json", config_text(config));
    ManagementOptions o;
    // Short intervals keep the tests quick, and several wait times below are chosen against them:
    // 400 ms without a message spans about eight reports at 50 ms.
    o.reconnect_pause = 100ms;
    o.report_every = 50ms;
    o.update_status_path = dir.file("update-status.json");
    o.custom_profile_dir = dir.file("profiles");
    o.telemetry.proc_root = dir.file("proc");
    o.telemetry.sys_root = dir.file("sys");
    o.telemetry.disk_path = dir.path();
    o.telemetry.cpu_window = 1ms;
    // Harmless scripts take the place of the system programs, so a reboot or update command never
    // touches the machine that runs the tests.
    o.reboot_command = {dir.script("systemctl", "exit 0\n"), "reboot"};
    o.update_command = {dir.script("self-update", "exit 0\n")};
    // Runs after the defaults, so a test can override any of the options, and before the client is
    // built from them.
    if (adjust) adjust(o);
    // The restart callback only counts. The process lives on after a "restart", which lets tests
    // look at the state the client is left in.
    client = std::make_unique<ManagementClient>(
        config, config_path, rig.events, log.logger(), [this] { ++restarts; }, o);
    client->set_repository(TRUNDLED_SOURCE_DIR);
    client->set_runtime(rig.client, nullptr);
  }
  ~Channel() {
    // The runner uses the client, the server and the configuration, so it has to end before the
    // members are destroyed. A channel that was never started has nothing to join.
    stop.request_stop();
    if (runner.joinable()) runner.join();
  }

  void start() {
    // May be called once per channel: assigning to a thread that is still joinable ends the
    // program.
    runner = std::thread([this] { client->run(stop.get_token()); });
  }

  // The next message of `type` (and for events, named `event`) on the
  // management path; others are skipped.
  Json next(const std::string& type, const std::string& event = "", Duration timeout = 5s) {
    // The deadline covers the whole search, not each message, so a stream of other messages cannot
    // keep the wait alive. Skipped messages are gone for good: waiting for a late message first
    // makes an earlier one impossible to find afterwards.
    const auto end = std::chrono::steady_clock::now() + timeout.chrono();
    while (std::chrono::steady_clock::now() < end) {
      auto m = server->wait_message(ConsoleServer::kManagementPath, 100ms);
      if (!m) continue;
      Json j = Json::parse(m->data);
      if (j.value("type", "") == type && (event.empty() || j.value("event", "") == event)) return j;
    }
    // A null value stands for a timeout. Tests that index into it get another null, so their
    // comparison fails instead of the program.
    return nullptr;
  }

  // Sends a command and gives its acknowledgement.
  Json command(const std::string& text) {
    // Needs an open connection, which is why the tests wait for the hello first. The reply is
    // simply the next acknowledgement, whatever its id, so commands must be sent one at a time.
    // Events and reports that arrive ahead of it are dropped.
    auto id = server->latest_connection(ConsoleServer::kManagementPath);
    EXPECT_TRUE(id.has_value());
    if (!id) return nullptr;
    EXPECT_FALSE(server->send_text(*id, text));
    return next("ack");
  }

  // Members are destroyed from the bottom up, so the client goes before the configuration, rig,
  // log, directory and server it works with. A new member the client depends on belongs above it.
  std::unique_ptr<ConsoleServer> server;
  TempDir dir;
  testing::CapturedLog log;
  Rig rig{testing::test_config(), quiet_options()};
  Config config;  // the management client's, which it keeps by reference
  std::string config_path;
  // Atomic, since the test polls it while the client runs on a thread of its own.
  std::atomic<int> restarts{0};
  std::unique_ptr<ManagementClient> client;
  std::stop_source stop;
  std::thread runner;
};

// Gives the keys in the order the object holds them. Json keeps the order of the received text, as
// the unsorted "type", "ts", "stats" of the host reports show, so the tests can check the order on
// the wire.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(ManagementHello, MembersInOrderWithSchemaProfilesAndStatuses) {
  Channel ch;
  // Written before start(), because the hello carries the status as it is at connection time.
  ch.dir.write("update-status.json", "{ \"state\": \"idle\",\n  \"progress\": 1.50 }\n");
  ch.start();
  Json hello = ch.next("hello");
  ASSERT_TRUE(hello.is_object());
  EXPECT_EQ(keys_of(hello), (std::vector<std::string>{"config", "mediaStatus", "name", "profiles",
                                                      "schema", "type", "updateStatus"}));
  EXPECT_EQ(hello["name"], "rover-1");
  EXPECT_EQ(hello["config"]["name"], "rover-1");
  // No supervisor was attached. One that is attached but has nothing to report gives an empty
  // object instead, as the next test shows.
  EXPECT_TRUE(hello["mediaStatus"].is_null());
  EXPECT_EQ(hello["schema"], Json::parse(configuration_schema_document()));
  EXPECT_EQ(keys_of(hello["profiles"]),
            (std::vector<std::string>{"audioCapture", "audioPlayback", "video"}));
  // The profiles come from the source tree that the channel sets as its repository.
  EXPECT_EQ(hello["profiles"]["video"][0]["id"], "v4l2");
  EXPECT_EQ(hello["updateStatus"], Json::parse(R"({"state":"idle","progress":1.50})"));
  // The status file goes out once more right after the hello.
  EXPECT_EQ(ch.next("updateStatus")["status"]["state"], "idle");
}

TEST(ManagementHello, MediaStatusAndUpdateStatusVariants) {
  // A supervisor that has reported nothing yet (never started).
  auto made = new_media_supervisor(testing::test_config(), TRUNDLED_SOURCE_DIR, nullptr, nullptr);
  ASSERT_TRUE(made) << made.error().message();
  MediaSupervisor& media = **made;
  // A status is passed on with its spacing removed but its numbers untouched, so 1.50 must not
  // turn into 1.5. For the largest file only the start of the value is compared; one byte more and
  // the whole status is dropped.
  struct Case {
    const char* name;
    MediaSupervisor* media;
    std::optional<std::string> status_file;
    const char* media_status;
    const char* update_status;
  } cases[] = {
      {"no supervisor, no file", nullptr, std::nullopt, "null", "null"},
      {"quiet supervisor, invalid file", &media, "{not json", "{}", "null"},
      {"valid file kept as written", nullptr, "[1.50, \"x\"]", "null", "[1.50,\"x\"]"},
      {"byte-order mark left out", nullptr, "\xEF\xBB\xBF{\"state\": \"idle\"}", "null",
       "{\"state\":\"idle\"}"},
      {"as large as taken", nullptr, padded_status(kUpdateStatusLimit), "null", "{\"pad\":\""},
      {"larger than taken", nullptr, padded_status(kUpdateStatusLimit + 1), "null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This channel is never started. The hello is built directly and compared as text, since
    // parsing it would hide the spelling of numbers.
    Channel ch;
    if (c.status_file) ch.dir.write("update-status.json", *c.status_file);
    ch.client->set_media(c.media);
    const std::string hello = ch.client->hello_text();
    EXPECT_NE(hello.find(std::string("\"mediaStatus\":") + c.media_status + ","),
              std::string::npos);
    const std::string status = std::string("\"updateStatus\":") + c.update_status;
    // updateStatus is the last member, so a null one is followed by the closing brace. The other
    // values are matched without it, because the padded one is given only by its first characters.
    EXPECT_NE(hello.find(c.update_status == std::string("null") ? status + "}" : status),
              std::string::npos);
    EXPECT_TRUE(json_parse(hello)) << "the server can read the hello";
  }
}

TEST(ManagementURL, ReplacesOnlyThePath) {
  struct Case {
    const char* server;
    const char* want;
  } cases[] = {
      {"ws://10.0.0.5/rover", "ws://10.0.0.5/rover/management"},
      {"wss://control.example:8443/rover", "wss://control.example:8443/rover/management"},
      {"ws://[::1]:9000/a/b?token=x", "ws://[::1]:9000/rover/management?token=x"},
      {"ws://host", "ws://host/rover/management"},
  };
  // The old path is replaced as a whole, not extended: /a/b becomes /rover/management. Scheme,
  // host, port and query stay, and a URL without a path gains one. The parse result is used
  // unchecked, so each case needs a valid URL.
  for (const Case& c : cases)
    EXPECT_EQ(management_endpoint(*parse_url(c.server)).redacted(), c.want) << c.server;
}

TEST(ManagementEvents, PublishedEventsReachTheServerAfterTheHello) {
  Channel ch;
  // Nothing is connected yet, so the event has to wait in the queue.
  ch.client->emit("test.beforeConnect", {{"n", 1}});
  ch.start();
  // This wait also checks the order. An event sent ahead of the hello would be skipped here and
  // then be missing in the next step.
  ASSERT_TRUE(ch.next("hello").is_object());
  Json early = ch.next("event", "test.beforeConnect");
  EXPECT_EQ(early["data"]["n"], 1);
  // Anything published on the shared queue goes out, from any part of the daemon.
  publish_event(ch.rig.events.get(), system_clock(), "robot.somewhere", {{"k", "v"}});
  EXPECT_EQ(ch.next("event", "robot.somewhere")["data"]["k"], "v");
}

TEST(ManagementCommands, WithoutIdNothingHappensAndInvalidJSONReconnects) {
  Channel ch;
  ch.start();
  ASSERT_TRUE(ch.next("hello").is_object());
  const int first = *ch.server->latest_connection(ConsoleServer::kManagementPath);

  // No id: no acknowledgement and no action, the connection stays.
  ASSERT_FALSE(ch.server->send_text(first, R"({"type":"reboot"})"));
  // The second command works as a fence. Had the reboot without an id been acknowledged, that
  // reply would come first and carry the wrong id; once "x" is answered, the reboot has been dealt
  // with too.
  ASSERT_FALSE(ch.server->send_text(first, R"({"type":"bogus","id":"x"})"));
  Json ack = ch.next("ack");
  EXPECT_EQ(ack["id"], "x");
  EXPECT_EQ(ack["error"], "unsupported management command: bogus");
  EXPECT_FALSE(control_stopped(ch.rig));

  // Not JSON: the connection ends and a new one greets again after the pause.
  ASSERT_FALSE(ch.server->send_text(first, "{oops"));
  EXPECT_TRUE(ch.server->wait_closed(first, 2s).has_value());
  EXPECT_TRUE(ch.next("hello").is_object());
  // A later connection gets a higher number, so this proves a new connection and not a second
  // hello on the old one.
  EXPECT_GT(*ch.server->latest_connection(ConsoleServer::kManagementPath), first);
  EXPECT_TRUE(ch.log.contains("management connection: "));
}

TEST(ManagementCommands, InvalidConfigurationIsRefusedAndControlRunsOn) {
  Channel ch;
  ch.start();
  ASSERT_TRUE(ch.next("hello").is_object());
  // The bytes are compared afterwards, so even a rewrite with the same meaning would show.
  const std::string before = *read_file(ch.config_path);
  // An empty name makes the configuration invalid. The check has to come before the shutdown, or a
  // bad command would stop the robot and gain nothing.
  Json ack = ch.command(R"({"type":"config.set","id":"c1","config":{"name":""}})");
  EXPECT_EQ(ack["status"], "error");
  EXPECT_FALSE(ack.value("error", "").empty());
  EXPECT_EQ(*read_file(ch.config_path), before);
  EXPECT_TRUE(ch.rig.port->writes().empty()) << "the robot was stopped for nothing";
  EXPECT_FALSE(control_stopped(ch.rig));
  EXPECT_EQ(ch.restarts, 0);
}

TEST(ManagementCommands, ValidConfigurationIsSavedThenTheDaemonRestarts) {
  Channel ch;
  ch.start();
  ASSERT_TRUE(ch.next("hello").is_object());
  Config next = testing::test_config();
  next.name = "rover-2";
  // Member names match in any letter case: "Type", "ID" and "Config" are taken like their usual
  // forms.
  Json ack = ch.command(R"({"Type":"config.set","ID":"c2","Config":)" + config_text(next) + "}");
  EXPECT_EQ(ack, Json::parse(R"({"type":"ack","id":"c2","status":"ok"})"));
  // The restart follows the acknowledgement, so the count may still be zero when the reply
  // arrives.
  EXPECT_TRUE(eventually([&] { return ch.restarts == 1; }));
  auto saved = load_config(ch.config_path);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->name, "rover-2");
  struct stat st {};
  ASSERT_EQ(::stat(ch.config_path.c_str(), &st), 0);
  // Only the owner may read or write the saved configuration.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Control was shut down before the save: the robot stopped, commands refused.
  EXPECT_GT(ch.rig.port->writes().size(), 0u);
  EXPECT_TRUE(control_stopped(ch.rig));
  // Until the process is gone, every command is refused, and so is a new
  // control client.
  EXPECT_EQ(ch.command(R"({"type":"reboot","id":"r"})")["error"],
            "management action already pending");
  EXPECT_FALSE(ch.client->set_runtime(ch.rig.client, nullptr));
}

TEST(ManagementCommands, RefusalsBeforeAnythingIsShutDown) {
  // Each case fails on something that can be known in advance: a missing profile, a category
  // outside the fixed set, a program that is not there. They share one channel, so a refusal that
  // left an action pending would spoil the next case.
  struct Case {
    const char* command;
    const char* error;
  } cases[] = {
      {R"({"type":"profile.set","id":"p","category":"video"})", "profile required"},
      {R"({"type":"profile.set","id":"p","category":"../../etc","profile":{"name":"x","run":"true"}})",
       "unknown media category"},
      {R"({"type":"update","id":"u"})", "no such file"},  // no such program here
  };
  Channel ch([](ManagementOptions& o) { o.update_command = {"/nonexistent/self-update"}; });
  ch.start();
  ASSERT_TRUE(ch.next("hello").is_object());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Json ack = ch.command(c.command);
    EXPECT_EQ(ack["status"], "error");
    EXPECT_NE(ack.value("error", "").find(c.error), std::string::npos) << ack.dump();
    EXPECT_FALSE(control_stopped(ch.rig));
  }
  // The category becomes part of a file name when a profile is saved, so an unknown one must be
  // refused before anything is written.
  EXPECT_TRUE(testing::list_dir(ch.dir.file("profiles")).empty());
  EXPECT_EQ(ch.restarts, 0);
}

TEST(ManagementCommands, ARobotThatCannotBeStoppedRefusesTheCommandAndResumes) {
  Channel ch;
  ch.start();
  ASSERT_TRUE(ch.next("hello").is_object());
  // Stopping the robot is part of the shutdown before a reboot, so a failing port makes that step
  // fail.
  ch.rig.port->fail_with("port gone");
  Json ack = ch.command(R"({"type":"reboot","id":"r"})");
  EXPECT_NE(ack.value("error", "").find("port gone"), std::string::npos) << ack.dump();
  ch.rig.port->fail_with(std::nullopt);
  EXPECT_FALSE(control_stopped(ch.rig));
  // The answer matters more than the command: "unsupported" and not "already pending" shows that
  // the failed action was cleared.
  EXPECT_EQ(ch.command(R"({"type":"bogus","id":"b"})")["error"],
            "unsupported management command: bogus");
}

TEST(ManagementCommands, ProfileSetSavesTheCustomProfileAndRestarts) {
  Channel ch;
  ch.start();
  ASSERT_TRUE(ch.next("hello").is_object());
  Json ack = ch.command(
      R"({"type":"profile.set","id":"p","category":"video","profile":{"id":"mine","name":"Mine","run":"sleep 1"}})");
  EXPECT_EQ(ack["status"], "ok") << ack.dump();
  EXPECT_TRUE(eventually([&] { return ch.restarts == 1; }));
  auto catalog = load_media_profiles(TRUNDLED_SOURCE_DIR, ch.dir.file("profiles"));
  ASSERT_TRUE(catalog);
  // The profile was sent with the id "mine" but is stored as "custom", the one id a custom profile
  // may have, and it comes after the built-in ones.
  EXPECT_EQ(catalog->at("video").back().id, "custom");
  EXPECT_EQ(catalog->at("video").back().run, "sleep 1");
}

TEST(ManagementCommands, AFailedRebootIsReportedAndControlResumes) {
  TempDir tools;
  const std::string marker = tools.file("reboot-ran");
  // The script appends its first argument, so a second run would add a second line, and then fails
  // with status 3.
  const std::string systemctl = tools.script("systemctl", "echo $1 >> '" + marker + "'\nexit 3\n");
  Channel failing([&](ManagementOptions& o) { o.reboot_command = {systemctl, "reboot"}; });
  failing.start();
  ASSERT_TRUE(failing.next("hello").is_object());
  const auto sent = std::chrono::steady_clock::now();
  // A delay of 10 ms is below the minimum and is raised to 50 ms.
  Json ack = failing.command(R"({"type":"reboot","id":"r1","reboot":{"delayMs":10}})");
  EXPECT_EQ(ack["status"], "ok");
  // Shut down at once; the program runs after the (clamped) delay.
  EXPECT_TRUE(control_stopped(failing.rig));
  EXPECT_TRUE(failing.next("event", "system.rebootStarting").is_object());
  // Measured from before the command was sent, so time lost on the way can only lengthen the
  // interval and never make this check fail by chance.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 50ms);
  Json failed = failing.next("event", "system.rebootFailed");
  EXPECT_EQ(failed["data"]["error"], "exit status 3");
  EXPECT_TRUE(failing.log.contains("management reboot failed: exit status 3"));
  // The failure event follows the end of the program, so the marker is complete by now. One line
  // means one run.
  EXPECT_EQ(*read_file(marker), "reboot\n");

  // Control is back and a new reboot is accepted.
  EXPECT_TRUE(eventually([&] { return !control_stopped(failing.rig); }));
  EXPECT_EQ(failing.command(R"({"type":"reboot","id":"r2","reboot":{"delayMs":1}})")["status"],
            "ok");
  EXPECT_TRUE(failing.next("event", "system.rebootFailed").is_object());
}

// A program that ends well hands the board over (a reboot under way) or
// leaves the daemon to restart itself (an update with nothing to install, or
// no service manager to restart it): control never stays stopped.
TEST(ManagementCommands, AnUpdateThatEndsWellRestartsTheDaemonAndARebootDoesNot) {
  struct Case {
    const char* command;
    const char* event;
    int restarts;
  } cases[] = {
      {R"({"type":"update","id":"u","reboot":{"delayMs":1}})", "system.updateStarting", 1},
      {R"({"type":"reboot","id":"r","reboot":{"delayMs":1}})", "system.rebootStarting", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Declared before the channel, so the client has stopped by the time the directory with its
    // program is removed.
    TempDir tools;
    const std::string done = tools.file("done");
    const std::string program = tools.script("program", "touch '" + done + "'\n");
    Channel ch([&](ManagementOptions& o) {
      o.update_command = {program};
      o.reboot_command = {program};
    });
    ch.start();
    ASSERT_TRUE(ch.next("hello").is_object());
    EXPECT_EQ(ch.command(c.command)["status"], "ok");
    EXPECT_TRUE(ch.next("event", c.event).is_object());
    // The marker shows that the program really ran; without it, the missing restart after a reboot
    // would prove nothing.
    ASSERT_TRUE(eventually([&] { return ::access(done.c_str(), F_OK) == 0; }));
    if (c.restarts == 1) {
      EXPECT_TRUE(eventually([&] { return ch.restarts == 1; }));
      EXPECT_TRUE(ch.log.contains("management update finished without a restart of the daemon"));
    } else {
      // The program has ended; a restart would follow at once.
      EXPECT_FALSE(eventually([&] { return ch.restarts > 0; }, 300ms));
    }
  }
}

TEST(ManagementCommands, ActionDelays) {
  using std::chrono::milliseconds;
  // A missing, zero or negative delay means the default of 300 ms. Any other value is held between
  // 50 and 5000 ms: 10 becomes 50, 700 stays and 60000 becomes 5000.
  struct Case {
    std::optional<int64_t> delay_ms;
    int64_t want;
  } cases[] = {{std::nullopt, 300}, {0, 300},     {-5, 300}, {1, 50}, {10, 50},
               {700, 700},          {60000, 5000}};
  for (const Case& c : cases) {
    std::optional<RebootPayload> reboot;
    if (c.delay_ms) reboot = RebootPayload{*c.delay_ms};
    EXPECT_EQ(management_action_delay(reboot), Duration(milliseconds(c.want)))
        << (c.delay_ms ? *c.delay_ms : -1);
  }
}

TEST(ManagementCommands, Decoding) {
  // Names match in any letter case inside the nested reboot object too, unknown members are
  // ignored, and the configuration is kept as compact text for a later step to parse.
  auto c = decode_management_command(
      R"({"TYPE":"reboot","Id":"7","REBOOT":{"DelayMS":120},"extra":[1],"config":{"a": 1}})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->type, "reboot");
  EXPECT_EQ(c->id, "7");
  EXPECT_EQ(c->reboot->delay_ms, 120);
  EXPECT_EQ(c->config, R"({"a":1})");
  // In order: not an object, an id that is no string, a fractional delay, a profile that is no
  // object, and text after the end of the document.
  for (const char* bad : {"[1]", R"({"id":5})", R"({"reboot":{"delayMs":1.5}})",
                          R"({"profile":"x"})", "{\"id\":\"1\"} trailing"}) {
    EXPECT_FALSE(decode_management_command(bad)) << bad;
  }
}

TEST(ManagementReports, HostStatsEverySecondWithRatesFromTheSecondOn) {
  Channel ch;
  ch.dir.write("proc/net/wireless", testing::kWirelessTable);
  ch.dir.write("sys/class/net/wlan0/statistics/rx_bytes", "1000\n");
  ch.dir.write("sys/class/net/wlan0/statistics/tx_bytes", "2000\n");
  ch.dir.write("proc/uptime", "123.40 10.0\n");
  ch.start();
  // A rate needs two readings of the byte counters, so the first report has the totals but no
  // download rate.
  Json first = ch.next("hostStats");
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"type", "ts", "stats"}));
  EXPECT_EQ(first["stats"]["uptimeSec"], 123.4);
  EXPECT_EQ(first["stats"]["wifi"]["rxBytes"], 1000);
  EXPECT_FALSE(first["stats"]["wifi"].contains("downloadMbps"));
  Json second = ch.next("hostStats");
  EXPECT_TRUE(second["stats"]["wifi"].contains("downloadMbps")) << second.dump();
}

TEST(ManagementReports, UpdateStatusOncePerConnectionAndOnEveryChange) {
  Channel ch;
  ch.dir.write("update-status.json", R"({"state":"idle"})");
  ch.start();
  ASSERT_TRUE(ch.next("hello").is_object());
  EXPECT_EQ(ch.next("updateStatus")["status"]["state"], "idle");
  // Unchanged for many polls: nothing more.
  EXPECT_TRUE(ch.next("updateStatus", "", 400ms).is_null());
  ch.dir.write("update-status.json", R"({"state":"downloading"})");
  EXPECT_EQ(ch.next("updateStatus")["status"]["state"], "downloading");
  // Written by a tool that puts a byte-order mark first: still a status the
  // server can read.
  ch.dir.write("update-status.json", "\xEF\xBB\xBF{\"state\":\"installing\"}");
  EXPECT_EQ(ch.next("updateStatus")["status"]["state"], "installing");
  // A status file that is not JSON (half written) is no status.
  ch.dir.write("update-status.json", R"({"state":)");
  // Nothing at all is sent, not even a null status, so the server keeps the last good one while a
  // file is being written.
  EXPECT_TRUE(ch.next("updateStatus", "", 300ms).is_null());
  // Nor is one too large to take, polled many times: one log line.
  ch.dir.write("update-status.json", padded_status(kUpdateStatusLimit + 1));
  EXPECT_TRUE(ch.next("updateStatus", "", 400ms).is_null());
  const std::string refused = "is larger than " + std::to_string(kUpdateStatusLimit) + " bytes";
  const auto lines = ch.log.lines();
  // The file is refused at each poll but may be logged only once, or the log would fill up at the
  // polling rate.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& l) { return l.find(refused) != std::string::npos; }),
      1);
  // A refused file must not block later ones: the next readable status goes out again.
  ch.dir.write("update-status.json", R"({"state":"installed"})");
  EXPECT_EQ(ch.next("updateStatus")["status"]["state"], "installed");
}

}  // namespace
}  // namespace trundled
