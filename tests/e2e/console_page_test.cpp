// The operator console page in a real browser: headless chromium, driven over
// its DevTools protocol, against rover-console, the daemon and roomba-sim.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <regex>
#include <sstream>

#include "rover/trundled/base/encoding.h"
#include "rover/trundled/base/text.h"
#include "rover/trundled/platform/websocket.h"
#include "rover/trundled/platform/websocket_frames.h"
#include "tests/e2e/rover_fixture.h"
#include "tests/support/ws_inbox.h"

namespace trundled {
namespace {

// Runs the operator page in headless chromium against the console program, the daemon and the
// robot simulator. Browser starts chromium, reads its DevTools address from a file, attaches to
// its page, and turns call() into one command and its matching reply; the evaluation, key and
// mouse helpers are built on that. The long test is one sequence whose steps share the page, the
// daemon and the robot log, so their order matters. The second test needs no browser: it sends raw
// HTTP requests to a console server in its own process.
const std::string kConsole = kBin + "/tools/rover-console/rover-console";

// A free loopback port (released again for the program that takes it).
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // sin_port stays zero, which asks the kernel to choose a port. getsockname then reads the choice
  // back in network byte order, hence the ntohs.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A TCP connection to the port on loopback (-1 when it fails); reads time out
// after 5 s. `receive_buffer`, when set, is the socket's receive buffer.
int dial_loopback(uint16_t port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes the request and reads until the end of the answer's headers (an
// upgraded connection stays open: its headers are enough); the answer.
std::string request_on(int fd, const std::string& request) {
  std::string answer;
  if (fd < 0 || ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    return answer;
  char c;
  while (answer.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) answer += c;
  return answer;
}

// One HTTP request over plain TCP; the answer's headers.
std::string http_exchange(uint16_t port, const std::string& request) {
  int fd = dial_loopback(port);
  std::string answer = request_on(fd, request);
  if (fd >= 0) ::close(fd);
  return answer;
}

std::string upgrade_request(const std::string& target, const std::string& host,
                            const std::string& more_headers) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         more_headers + "\r\n";
}

// A browser on the relay in raw bytes: it sends the page's Origin (and any
// more headers), masked text frames out, the server's frames in.
class RawBrowser {
 public:
  RawBrowser(uint16_t port, const std::string& more_headers = "", int receive_buffer = 0)
      : fd_(dial_loopback(port, receive_buffer)) {
    const std::string self = "127.0.0.1:" + std::to_string(port);
    answer_ = request_on(fd_, upgrade_request(std::string(ConsoleServer::kBrowserPath), self,
                                              "Origin: http://" + self + "\r\n" + more_headers));
  }
  ~RawBrowser() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return answer_.rfind("HTTP/1.1 101", 0) == 0; }

  bool send(std::string_view text) {
    std::string frame;
    wsio::append_client_frame(frame, wsio::Opcode::kText, text, 0);
    return ::write(fd_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  }

  // The next text message (control frames are skipped); none once the
  // connection ends, breaks the protocol or nothing came for 5 s.
  std::optional<std::string> read() {
    while (true) {
      const wsio::Incoming in = reader_.next(received_, message_);
      received_.erase(0, in.used);
      if (in.kind == wsio::Incoming::kFailed) return std::nullopt;
      if (in.kind == wsio::Incoming::kMessage) return std::exchange(message_, {});
      if (in.kind == wsio::Incoming::kControl) continue;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      received_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The next message that starts with `prefix`, skipping others.
  std::optional<std::string> read_until(std::string_view prefix) {
    for (auto m = read(); m; m = read())
      if (m->starts_with(prefix)) return m;
    return std::nullopt;
  }

 private:
  int fd_;
  std::string answer_;
  wsio::FrameReader reader_{64 << 20};
  std::string received_;  // bytes read and not yet taken by `reader_`
  std::string message_;   // the message `reader_` is joining
};

// Headless chromium with one page, driven over the DevTools protocol.
class Browser {
 public:
  static Result<std::unique_ptr<Browser>> start(const std::string& profile) {
    auto program = look_path("chromium");
    if (!program) return program.error();
    auto b = std::unique_ptr<Browser>(new Browser);
    ProcessSpec spec{{*program, "--headless=new", "--no-sandbox", "--disable-gpu",
                      "--disable-dev-shm-usage", "--no-first-run", "--disable-extensions",
                      "--remote-debugging-port=0", "--user-data-dir=" + profile,
                      "--window-size=1280,1000", "about:blank"}};
    spec.new_process_group = spec.kill_group = true;
    auto process = Subprocess::start(spec, {});
    if (!process) return process.error();
    b->process_.emplace(std::move(*process));
    // The browser writes its port and path once it listens.
    std::string active;
    if (!eventually(
            [&] {
              active = slurp(profile + "/DevToolsActivePort");
              return active.find("\n/devtools/") != std::string::npos;
            },
            60s))
      return Error("chromium wrote no DevToolsActivePort");
    auto nl = active.find('\n');
    std::string url =
        "ws://127.0.0.1:" + active.substr(0, nl) + std::string(trim(active.substr(nl + 1)));
    auto conn = WebSocketConnection::dial(url, Duration(20s), 64 << 20);
    if (!conn) return conn.error();
    b->conn_ = std::move(*conn);
    b->inbox_ = std::make_unique<testing::WsInbox>(*b->conn_);
    auto targets = b->call("Target.getTargets", Json::object(), false);
    if (!targets) return targets.error();
    for (const Json& t : (*targets)["targetInfos"])
      if (t["type"] == "page") {
        auto attached = b->call("Target.attachToTarget",
                                {{"targetId", t["targetId"]}, {"flatten", true}}, false);
        if (!attached) return attached.error();
        b->session_ = (*attached)["sessionId"];
        return b;
      }
    return Error("chromium has no page");
  }

  // One command, on the page unless `page` is false; its result.
  Result<Json> call(const std::string& method, Json params, bool page = true) {
    Json msg = {{"id", ++next_id_}, {"method", method}, {"params", std::move(params)}};
    if (page) msg["sessionId"] = session_;
    if (Error e = conn_->send_text(json_compact(msg))) return e;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < end;) {
      auto text = read_within(end - std::chrono::steady_clock::now());
      if (!text) return text.error();
      auto reply = json_parse(*text);
      if (!reply || !reply->contains("id") || (*reply)["id"] != next_id_) continue;
      if (reply->contains("error")) return Error(method + ": " + (*reply)["error"].dump());
      return (*reply)["result"];
    }
    return Error(method + ": no answer");
  }

  // The value of a JavaScript expression in the page (null when it failed).
  Json eval(const std::string& expression) {
    // returnByValue asks for the value itself instead of a handle to an object in the page. An
    // expression that yields undefined has no "value" member and so comes back as null, like a
    // failed call.
    auto r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    return r && (*r)["result"].contains("value") ? (*r)["result"]["value"] : Json();
  }

  // Polls a JavaScript condition until it is true.
  bool until(const std::string& expression, std::chrono::milliseconds limit = 15s) {
    // A failed evaluation counts as not yet true, so a condition may name elements that do not
    // exist until the page has loaded. The expression must yield a real boolean: a non-empty
    // string, though true in JavaScript, does not equal true here.
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms))
      if (eval(expression) == true) return true;
    return false;
  }

  // The name is sent as both key and code. The two agree for "ArrowUp", while "KeyW" is the name
  // of a code, so a letter key is best recognized by its code.
  Error key(const std::string& type, const std::string& name, int code) {
    return failure(call("Input.dispatchKeyEvent", {{"type", type},
                                                   {"key", name},
                                                   {"code", name},
                                                   {"windowsVirtualKeyCode", code},
                                                   {"nativeVirtualKeyCode", code}}));
  }

  // Presses (or releases) the mouse on the middle of the element with `id`.
  Error mouse(const std::string& type, const std::string& id) {
    // The place is measured anew for each event, in viewport coordinates, which is what the mouse
    // command expects. Nothing scrolls here, so the element must lie inside the window. For an
    // unknown id the script throws, eval gives no array, and the caller gets an error.
    Json at =
        eval("(() => { const r = document.getElementById('" + id +
             "').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()");
    if (!at.is_array()) return Error("no element " + id);
    return failure(
        call("Input.dispatchMouseEvent",
             {{"type", type}, {"x", at[0]}, {"y", at[1]}, {"button", "left"}, {"clickCount", 1}}));
  }
  Error click(const std::string& id) {
    if (Error e = mouse("mousePressed", id)) return e;
    return mouse("mouseReleased", id);
  }

 private:
  // Private, so that callers can only get a Browser from start(), already connected and attached
  // to its page.
  Browser() = default;

  // Keeps only the error of a call. An empty Error tests false, hence the ASSERT_FALSE around key
  // and mouse actions in the test.
  static Error failure(const Result<Json>& r) { return r ? Error() : r.error(); }

  Result<std::string> read_within(std::chrono::steady_clock::duration limit) {
    return inbox_->next(Duration(limit));
  }

  std::optional<Subprocess> process_;
  std::unique_ptr<WebSocketConnection> conn_;
  std::unique_ptr<testing::WsInbox> inbox_;
  std::string session_;
  int next_id_ = 0;
};

// The line index of the first robot log line from `from` on that holds `what`.
std::optional<size_t> robot_line(const std::string& log, const std::string& what, size_t from) {
  // Lines are counted from zero at the start of the log, whatever `from` is, so a result plus one
  // can be passed back in to search strictly later lines.
  size_t line = 0;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l); ++line)
    if (line >= from && l.find(what) != std::string::npos) return line;
  return std::nullopt;
}

// The number of the page's log lines that match a regular expression.
std::string log_lines(const std::string& regex) {
  return "[...document.querySelectorAll('#log li')].filter((li) => /" + regex +
         "/.test(li.textContent)).length";
}

TEST_F(Rover, ConsolePageDrivesWatchesActsAndManagesTheRoverInABrowser) {
  const std::string k_token = "page-test-token";
  auto browser = Browser::start(dir_.file("chromium"));
  if (!browser && !look_path("chromium")) GTEST_SKIP() << "no chromium: run scripts/install-deps";
  ASSERT_TRUE(browser) << browser.error().message();
  Browser& page = **browser;

  const uint16_t port = free_port();
  auto console = Subprocess::start(
      ProcessSpec{{"/bin/sh", "-c",
                   "exec \"$0\" -listen 127.0.0.1:$1 -token $3 >/dev/null 2>\"$2\"", kConsole,
                   std::to_string(port), dir_.file("console.err"), k_token}},
      {});
  ASSERT_TRUE(console) << console.error().message();
  ASSERT_TRUE(
      eventually([&] { return !http_exchange(port, "GET / HTTP/1.1\r\n\r\n").empty(); }, 10s));
  MastBoard mast(dir_);
  // The reboot's program: a stand-in that only writes down its arguments.
  dir_.script("bin/systemctl", "echo \"$*\" >>\"$ACTIONS_LOG\"\n");
  start_sim({"-charge", "1680"});  // between the default "urgent" (1650) and "warn" (1700)
  start_daemon(dir_.file("roomba"),
               {.url = "ws://rover:" + k_token + "@127.0.0.1:" + std::to_string(port) + "/rover",
                .path_first =
                    dir_.file("bin") + ":" + std::string(TRUNDLED_SOURCE_DIR) + "/tools/demo-sound",
                .env = {"DEMO_SOUND_LOG=" + dir_.file("sound.log"),
                        "ACTIONS_LOG=" + dir_.file("actions.log")},
                .edit = [](Json& c) {
                  c["horn"]["enabled"] = true;
                  c["audio"]["ttsEnabled"] = true;
                }});

  // Keys go to the page as to a focused window.
  ASSERT_TRUE(page.call("Emulation.setFocusEmulationEnabled", {{"enabled", true}}));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(page.call("Page.navigate", {{"url", "http://127.0.0.1:" + std::to_string(port) +
                                                      "/?token=" + k_token}}));
  ASSERT_TRUE(
      page.until("document.getElementById('link-control').classList.contains('up') && "
                 "document.getElementById('max-speed').textContent !== '?' && "
                 "document.getElementById('config-form').childElementCount > 0",
                 30s))
      << daemon_log();
  // For the record: the page's own load, and until it shows the rover.
  std::cout << "console page loaded in "
            << page.eval("performance.getEntriesByType('navigation')[0].loadEventEnd").dump()
            << " ms, showed the rover after " << testing::seconds_since(started) << " s\n";

  // Drive: the forward key drives both wheels at the speed limit, its
  // release stops them at once.
  const Json speed = page.eval("document.getElementById('speed').value");
  ASSERT_TRUE(speed.is_string());
  const std::string forward =
      "drive_direct right=" + speed.get<std::string>() + " left=" + speed.get<std::string>();
  const std::string log = robot_log();
  const auto before = static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  ASSERT_FALSE(page.key("keyDown", "ArrowUp", 38));
  std::optional<size_t> driven;
  EXPECT_TRUE(eventually(
      [&] { return (driven = robot_line(robot_log(), forward, before)).has_value(); }, 10s))
      << robot_log();
  ASSERT_FALSE(page.key("keyUp", "ArrowUp", 38));
  EXPECT_TRUE(eventually(
      [&] {
        return driven &&
               robot_line(robot_log(), "drive_direct right=0 left=0", *driven + 1).has_value();
      },
      10s))
      << robot_log();

  // Watch: the battery as the simulator charges it, against the thresholds.
  ASSERT_TRUE(page.until("document.getElementById('battery').textContent.includes('mAh')"));
  const std::string battery =
      page.eval("document.getElementById('battery').textContent").get<std::string>();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(battery, m, std::regex(R"((\d+)% \((\d+) / 2696 mAh\) warn)")))
      << battery;
  const int mah = std::stoi(m[2]);
  EXPECT_GE(mah, 1670);
  EXPECT_LE(mah, 1680);
  EXPECT_EQ(std::stoi(m[1]), (100 * mah + 1348) / 2696) << battery;

  // A robot that falls silent while the link is up: the link's health turns
  // to a warning, and back once frames flow again.
  const std::string stale =
      "document.getElementById('link-health').className === 'urgent' && "
      "!document.getElementById('link-warning').hidden";
  ASSERT_TRUE(page.until("!(" + stale + ")"));
  ASSERT_EQ(::kill(sim_->pid(), SIGSTOP), 0);
  EXPECT_TRUE(page.until(stale, 10s));
  ASSERT_EQ(::kill(sim_->pid(), SIGCONT), 0);
  EXPECT_TRUE(page.until("!(" + stale + ")", 15s));

  // Act: the horn sounds while it is held.
  ASSERT_FALSE(page.mouse("mousePressed", "horn"));
  EXPECT_TRUE(eventually(
      [&] { return slurp(dir_.file("sound.log")).find("aplay") != std::string::npos; }, 10s))
      << daemon_log();
  ASSERT_FALSE(page.mouse("mouseReleased", "horn"));
  EXPECT_TRUE(
      page.until("/ack horn \\S+: ok[\\s\\S]*ack horn \\S+: ok/.test("
                 "document.getElementById('log').textContent)"));

  // Manage: a value the schema refuses is not sent; a name edited in the
  // form goes out with config.set after the confirmation, and the restarted
  // rover announces it.
  page.eval(
      "(() => { const i = document.querySelector('[data-path=\"maxWheelSpeed\"]'); "
      "i.value = '5000'; i.dispatchEvent(new Event('change')); })()");
  ASSERT_FALSE(page.click("config-send"));
  EXPECT_TRUE(page.until(
      "document.getElementById('config-status').textContent.includes('not sent: "
      "config.maxWheelSpeed: must be <= 500') && document.getElementById('confirm').hidden"));
  ASSERT_FALSE(page.click("config-reset"));
  page.eval(
      "(() => { const i = document.querySelector('[data-path=\"name\"]'); "
      "i.value = 'renamed-in-browser'; i.dispatchEvent(new Event('change')); })()");
  ASSERT_FALSE(page.click("config-send"));
  ASSERT_TRUE(page.until("!document.getElementById('confirm').hidden"));
  ASSERT_FALSE(page.click("confirm-yes"));
  EXPECT_TRUE(
      page.until("/ack config\\.set \\S+: ok/.test("
                 "document.getElementById('log').textContent)"))
      << daemon_log();
  EXPECT_TRUE(
      page.until("document.getElementById('rover-name').textContent === 'renamed-in-browser' && "
                 "document.querySelector('[data-path=\"name\"]').value === 'renamed-in-browser'",
                 30s))
      << daemon_log();
  EXPECT_NE(slurp(dir_.file("trundled.json")).find("renamed-in-browser"), std::string::npos);

  // A malformed or hostile message from a rover lands in the log as text,
  // and the page goes on.
  auto fake = WebSocketConnection::dial("ws://127.0.0.1:" + std::to_string(port) +
                                            std::string(ConsoleServer::kManagementPath) +
                                            "?token=" + k_token,
                                        Duration(10s));
  ASSERT_TRUE(fake) << fake.error().message();
  ASSERT_FALSE((*fake)->send_text("{not json"));
  ASSERT_FALSE((*fake)->send_text(
      R"({"type":"event","event":"<img src=x id=injected>","ts":1,"data":{"x":1}})"));
  ASSERT_FALSE((*fake)->send_text(R"({"type":"hostStats","stats":[1,2]})"));
  EXPECT_TRUE(page.until(
      "document.getElementById('log').textContent.includes('<img src=x id=injected>') && "
      "document.getElementById('log').textContent.includes('{not json')"));
  EXPECT_EQ(page.eval("document.getElementById('injected') === null"), true);
  (*fake)->drop();
  ASSERT_FALSE(page.key("keyDown", "KeyW", 87));
  EXPECT_TRUE(eventually(
      [&] { return driven && robot_line(robot_log(), forward, *driven + 1).has_value(); }, 10s))
      << robot_log();
  ASSERT_FALSE(page.key("keyUp", "KeyW", 87));
  // On request, a picture of the page for the documentation.
  if (const char* shot = std::getenv("CONSOLE_PAGE_SCREENSHOT")) {
    auto png = page.call("Page.captureScreenshot", {{"format", "png"}});
    ASSERT_TRUE(png) << png.error().message();
    auto bytes = base64_decode((*png)["data"].get<std::string>());
    ASSERT_TRUE(bytes);
    std::ofstream(shot, std::ios::binary) << *bytes;
  }
  // The second rover was told about on the terminal, and nothing the page
  // asked for was missing (without an icon of its own, every load costs a
  // 404 for /favicon.ico).
  const std::string terminal = slurp(dir_.file("console.err"));
  EXPECT_NE(terminal.find("a second rover connected on /rover/management"), std::string::npos);
  EXPECT_EQ(terminal.find("answered 404"), std::string::npos) << terminal;

  // The rest of what the page offers, each with its acknowledgement in the
  // log; the last ones end the daemon's work (reboot and update ask first).
  struct Action {
    std::string name, act, ack;
    bool confirm = false;
    bool restarts = false;  // the daemon restarts on it: the next row waits for its new hello
  };
  const auto input = [](const std::string& selector, const std::string& value) {
    return "(() => { const i = document.querySelector('" + selector + "'); i.value = '" + value +
           "'; i.dispatchEvent(new Event('change')); })()";
  };
  const auto click = [](const std::string& selector) {
    return "document.querySelector('" + selector + "').click()";
  };
  for (const Action& a : std::vector<Action>{
           {"servo angle", input("#servo-angle", "30"), "ack servo \\S+: \\w+"},
           {"servo nudge", click("#nudge-up"), "ack servo \\S+: \\w+"},
           {"speech",
            "(() => { document.getElementById('tts-text').value = 'hello rover'; "
            "document.getElementById('speech').requestSubmit(); })()",
            "ack tts \\S+: ok"},
           {"audio levels", input("[data-gain=hornGain]", "2"), "ack audioLevels \\S+: ok"},
           {"seek dock", click("#dock"), "ack raw \\S+: ok"},
           {"accessory board", input("#peripherals input", "77"), "ack peripheral \\S+: ok"},
           {"profile.set",
            "(() => { document.getElementById('profile-name').value = 'Custom'; "
            "document.getElementById('profile-run').value = 'sleep 1000'; "
            "document.getElementById('profile-form').requestSubmit(); })()",
            "ack profile\\.set \\S+: ok", true, true},
           {"update", click("#update"), "ack update \\S+: \\w+", true},
           {"reboot", click("#reboot"), "ack reboot \\S+: ok", true},
       }) {
    SCOPED_TRACE(a.name);
    ASSERT_TRUE(
        page.until("document.getElementById('link-control').classList.contains('up') && "
                   "document.getElementById('link-management').classList.contains('up') && "
                   "document.getElementById('peripherals').querySelector('input') !== null",
                   30s))
        << daemon_log();
    const Json before = page.eval(log_lines(a.ack));
    const std::string hellos = log_lines("management\\s*hello from");
    const Json hellos_before = page.eval(hellos);
    page.eval(a.act);
    if (a.confirm) {
      ASSERT_TRUE(page.until("!document.getElementById('confirm').hidden"));
      ASSERT_FALSE(page.click("confirm-yes"));
    }
    EXPECT_TRUE(page.until(log_lines(a.ack) + " > " + before.dump()))
        << page.eval("document.getElementById('log').textContent").dump() << daemon_log();
    // Until the restarted daemon has said hello, the page's links may still
    // be the old process's, which takes no more commands.
    if (a.restarts) {
      ASSERT_TRUE(page.until(hellos + " > " + hellos_before.dump(), 30s)) << daemon_log();
    }
  }
  EXPECT_TRUE(eventually(
      [&] { return slurp(dir_.file("actions.log")).find("reboot") != std::string::npos; }, 10s))
      << daemon_log();
  EXPECT_NE(slurp(dir_.file("pins.log")).find("77"), std::string::npos);
  stop_daemon();
}

// The page and its relay: what a browser may fetch, who may open the relay,
// and that a browser (which always sends an Origin) may not pose as a rover.
// With an access token, every path wants it.
TEST(ConsolePage, ServesThePageAndRelaysOnlyToItsOwnOriginAndTokenHolders) {
  struct Case {
    std::string token, target, origin, more, status;
  };
  const std::string t = "s3cr3t-t0ken";
  for (const bool with_token : {false, true}) {
    ConsoleServer::Options options;
    options.page = true;
    if (with_token) options.token = t;
    auto server = ConsoleServer::start(options);
    ASSERT_TRUE(server) << server.error().message();
    const uint16_t port = (*server)->port();
    const std::string self = "127.0.0.1:" + std::to_string(port);
    const std::string localhost = "localhost:" + std::to_string(port);
    const std::string cookie = "Cookie: a=b; rover-console-" + std::to_string(port) + "=" + t;

    // With the token in its address the page sets the cookie its own
    // requests carry from then on.
    std::string page = http_exchange(port, "GET /" + std::string(with_token ? "?token=" + t : "") +
                                               " HTTP/1.1\r\nHost: " + self + "\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
    EXPECT_NE(page.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
    EXPECT_EQ(page.find("Set-Cookie: rover-console-" + std::to_string(port) + "=" + t +
                        "; Path=/; HttpOnly; SameSite=Strict") != std::string::npos,
              with_token);

    for (const Case& c : std::vector<Case>{
             {"", "/console", "http://" + self, "", "101"},
             {"", "/console", "http://" + localhost, "Host: " + localhost, "101"},
             {"", "/console", "http://evil.example", "", "403"},
             {"", "/console", "", "", "403"},
             {"", "/console", "http://evil.example:" + std::to_string(port),
              "Host: evil.example:" + std::to_string(port), "403"},  // a rebound name
             {"", "/elsewhere", "http://" + self, "", "404"},
             {"", "/rover", "", "", "101"},
             {"", "/rover", "http://" + self, "", "403"},  // a browser posing as a rover
             {"", "/rover/management", "http://evil.example", "", "403"},
             {t, "/console.js", "", cookie, "200"},
             {t, "/console.css", "", "", "401"},
             {t, "/?token=" + t + "x", "", "", "401"},
             {t, "/?token=" + t.substr(1), "", "", "401"},
             {t, "/console", "http://" + self, cookie, "101"},
             {t, "/console", "http://" + self, "", "401"},
             {t, "/rover?token=" + t, "", "", "101"},
             {t, "/rover?name=x&token=" + t, "", "", "101"},
             {t, "/rover", "", "", "401"},
             {t, "/rover", "", "Authorization: Basic " + base64_encode("rover:" + t), "101"},
             {t, "/rover", "", "Authorization: Basic " + base64_encode(t + ":x"), "401"},
             {t, "/rover/management?token=" + t, "", "", "101"},
             {t, "/rover/management?token=", "", "", "401"},
             {t, "/rover/management?token=" + t, "http://" + self, "", "403"},
         }) {
      if (c.token.empty() == with_token) continue;
      // A Host of the row's own stands in for the server's.
      const bool own_host = c.more.starts_with("Host: ");
      std::string headers = c.more.empty() || own_host ? "" : c.more + "\r\n";
      if (!c.origin.empty()) headers += "Origin: " + c.origin + "\r\n";
      const bool upgrade = c.target.starts_with("/console?") || c.target == "/console" ||
                           c.target.starts_with("/rover") || c.target.starts_with("/elsewhere");
      std::string answer = http_exchange(
          port, upgrade
                    ? upgrade_request(c.target, own_host ? c.more.substr(6) : self, headers)
                    : "GET " + c.target + " HTTP/1.1\r\nHost: " + self + "\r\n" + headers + "\r\n");
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status)
          << answer << c.target << " origin " << c.origin << " " << c.more << " token "
          << with_token;
      EXPECT_EQ(answer.find(t, answer.find("\r\n\r\n")), std::string::npos);
    }
  }
}

// Beyond loopback the program makes a token and shows it only in the page's
// address; without it nothing is answered.
TEST(ConsolePage, BeyondLoopbackTheProgramWantsTheTokenItPrints) {
  testing::TempDir dir;
  const uint16_t port = free_port();
  auto console = Subprocess::start(
      ProcessSpec{{"/bin/sh", "-c", "exec \"$0\" -listen 0.0.0.0:$1 >/dev/null 2>\"$2\"", kConsole,
                   std::to_string(port), dir.file("console.err")}},
      {});
  ASSERT_TRUE(console) << console.error().message();
  std::smatch m;
  std::string err;
  ASSERT_TRUE(eventually(
      [&] {
        err = slurp(dir.file("console.err"));
        return std::regex_search(err, m,
                                 std::regex(R"(console page at http://\S+/\?token=(\w+)\n)"));
      },
      10s))
      << err;
  const std::string token = m[1];
  EXPECT_EQ(token.size(), 64u);
  // The one line with the token.
  EXPECT_EQ(err.find(token), err.rfind(token)) << err;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  EXPECT_EQ(http_exchange(port, "GET / HTTP/1.1\r\n" + host).substr(0, 12), "HTTP/1.1 401");
  EXPECT_EQ(http_exchange(port, "GET /?token=" + token + " HTTP/1.1\r\n" + host).substr(0, 12),
            "HTTP/1.1 200");
}

// A second rover on a path is told about, shown apart and given no
// commands while the first is connected; it takes over when the first
// goes. A page that opens after the rovers went shows none of their hellos.
TEST(ConsolePage, ASecondRoverIsToldAboutAndTakesNoCommandsWhileTheFirstIsConnected) {
  ConsoleServer::Options options;
  options.page = true;
  auto started = ConsoleServer::start(options);
  ASSERT_TRUE(started) << started.error().message();
  ConsoleServer& server = **started;
  std::mutex mu;
  std::vector<std::string> notices;
  server.on_notice([&](const std::string& text) {
    std::lock_guard lock(mu);
    notices.push_back(text);
  });
  auto rover = [&](const std::string& name) {
    auto conn = WebSocketConnection::dial(server.url(), Duration(10s));
    EXPECT_TRUE(conn) << conn.error().message();
    EXPECT_FALSE((*conn)->send_text(R"({"type":"hello","name":")" + name + "\"}"));
    return std::move(*conn);
  };
  auto first = rover("first");
  testing::WsInbox first_inbox(*first);
  ASSERT_TRUE(server.wait_message(ConsoleServer::kControlPath, Duration(10s)));
  RawBrowser browser(server.port());
  ASSERT_TRUE(browser.open());
  EXPECT_NE(browser.read_until("control ")->find("\"first\""), std::string::npos);

  auto second = rover("second");
  testing::WsInbox second_inbox(*second);
  EXPECT_NE(browser.read_until("link ")->find(R"("others":{"control":1,)"), std::string::npos);
  EXPECT_NE(browser.read_until("relay ")->find("a second rover connected on /rover"),
            std::string::npos);
  EXPECT_NE(browser.read_until("second-control ")->find("\"second\""), std::string::npos);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("commands still go to connection 1"), std::string::npos);
  }
  ASSERT_TRUE(browser.send(R"(control {"type":"driveDirect","id":"a"})"));
  auto got = first_inbox.next(Duration(10s));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R"({"type":"driveDirect","id":"a"})");

  first->drop();
  EXPECT_NE(browser.read_until("relay ")->find("commands now go to connection"), std::string::npos);
  EXPECT_NE(browser.read_until("control ")->find("\"second\""), std::string::npos);
  ASSERT_TRUE(browser.send(R"(control {"type":"driveDirect","id":"b"})"));
  got = second_inbox.next(Duration(10s));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R"({"type":"driveDirect","id":"b"})");

  second->drop();
  ASSERT_TRUE(
      eventually([&] { return !server.latest_connection(ConsoleServer::kControlPath); }, 10s));
  RawBrowser late(server.port());
  ASSERT_TRUE(late.open());
  EXPECT_EQ(late.read(),
            R"(link {"control":false,"management":false,"others":{"control":0,"management":0}})");
  ASSERT_TRUE(late.send("control {}"));  // answered with an error: nothing was replayed before it
  EXPECT_EQ(late.read()->rfind("relay ", 0), 0u);
}

// A browser that stops reading is dropped by the bytes that wait for it, and
// a rover may send no message larger than a rover's largest.
TEST(ConsolePage, BoundsWhatWaitsForABrowserAndWhatARoverSends) {
  ConsoleServer::Options options;
  options.page = true;
  auto started = ConsoleServer::start(options);
  ASSERT_TRUE(started) << started.error().message();
  ConsoleServer& server = **started;
  std::atomic<bool> marked{false};
  server.on_message([&](const ConsoleServer::Message& m) {
    if (m.data == "marker") marked = true;
  });
  RawBrowser stalled(server.port(), "", 4096);
  ASSERT_TRUE(stalled.open());
  auto conn = WebSocketConnection::dial(server.url(), Duration(10s));
  ASSERT_TRUE(conn) << conn.error().message();
  testing::WsInbox pongs(**conn);
  constexpr int kMessages = 24;
  const std::string big(1000 * 1000, 'x');
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_FALSE((*conn)->send_text(big));
    // Its pong follows the message out: one waits at a time.
    ASSERT_FALSE(testing::ping(**conn, Duration(10s)));
  }
  ASSERT_FALSE((*conn)->send_text("marker"));
  ASSERT_TRUE(eventually([&] { return marked.load(); }, 20s));
  int delivered = 0;
  while (auto m = stalled.read()) delivered += m->size() == big.size() + 8 ? 1 : 0;
  EXPECT_LT(delivered, kMessages);

  // 2 MiB is far more than a rover's largest message (its management hello,
  // tens of KB): the connection ends. The server may end it while the
  // message is still being written. The rover's own client would refuse to
  // queue so much, so the message goes out in raw bytes.
  const std::optional<int> before = server.latest_connection(ConsoleServer::kControlPath);
  const int fd = dial_loopback(server.port(), 0);
  const std::string self = "127.0.0.1:" + std::to_string(server.port());
  ASSERT_EQ(request_on(fd, upgrade_request(std::string(ConsoleServer::kControlPath), self, ""))
                .rfind("HTTP/1.1 101", 0),
            0u);
  ASSERT_TRUE(eventually(
      [&] { return server.latest_connection(ConsoleServer::kControlPath) != before; }, 10s));
  const int id = *server.latest_connection(ConsoleServer::kControlPath);
  std::string frame;
  wsio::append_client_frame(frame, wsio::Opcode::kText, std::string(2 << 20, 'x'), 0);
  (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(server.wait_closed(id, Duration(10s)));
  ::close(fd);
}

}  // namespace
}  // namespace trundled
