// The speech daemon client against stand-in daemons (shell scripts at a
// path of the test's choosing).

#include "rover/trundled/audio/voxhelm.h"

#include <gtest/gtest.h>

#include "tests/audio/sound_stand_ins.h"

namespace trundled::testing {
namespace {

using namespace std::chrono_literals;

// Each start appends a line to "starts" and its pid to "pids"; every request
// line is appended to "requests".
class Voxhelm : public ::testing::Test {
 protected:
  // `body` runs after the bookkeeping; REQ is the line read by `answer`.
  std::unique_ptr<VoxhelmDaemon> daemon(const std::string& body,
                                        Duration ready_timeout = std::chrono::seconds(5)) {
    const std::string d = "'" + dir_.path() + "'";
    const std::string prelude = "echo start >> " + d + "/starts\necho $$ >> " + d + "/pids\n" +
                                "answer() { read -r REQ || exit 0; printf '%s\\n' \"$REQ\" >> " +
                                d + "/requests; }\n";
    program_ = dir_.script("voxhelm-daemon", prelude + body);
    VoxhelmOptions options;
    options.program = program_;
    options.ready_timeout = ready_timeout;
    return std::make_unique<VoxhelmDaemon>(log_.logger(), options);
  }
  Error speak(VoxhelmDaemon& d, const std::string& text = "hello",
              std::chrono::milliseconds limit = 5000ms) {
    return d.speak({}, std::chrono::steady_clock::now() + limit, text, "en", 1, 1.5);
  }
  std::size_t starts() const { return lines("starts").size(); }
  std::vector<std::string> lines(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(SoundStandIns::slurp(dir_.file(name)));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool last_program_gone() const {
    const auto pids = lines("pids");
    return !pids.empty() && eventually([&] { return !process_alive(std::stoi(pids.back())); });
  }

  TempDir dir_;
  CapturedLog log_;
  std::string program_;
};

TEST_F(Voxhelm, ReadyProgramServesRequestsOnOneLineEach) {
  auto d = daemon("echo '{\"ok\":true}'\nwhile answer; do echo '{\"ok\":true,\"x\":1}'; done\n");
  const std::string tricky = "say \"hi\"\\\nnext line\ttab";
  EXPECT_FALSE(d->start({}));
  EXPECT_FALSE(speak(*d, tricky));
  EXPECT_FALSE(speak(*d, "again"));
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(lines("requests"),
            (std::vector<std::string>{
                R"({"pitch":1,"speed":1.5,"text":"say \"hi\"\\\nnext line\ttab","voice":"en"})",
                R"({"pitch":1,"speed":1.5,"text":"again","voice":"en"})"}));
  EXPECT_TRUE(log_.contains("voxhelm daemon started"));
  d->shutdown();
  EXPECT_TRUE(last_program_gone());
}

TEST_F(Voxhelm, StartFailures) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
    // Only the program that never answers waits the short limit out; the
    // others answer or end at once, however loaded the machine is.
    std::chrono::milliseconds ready = 5000ms;
  };
  const Case cases[] = {
      {"exits_silently", "exit 0\n", "voxhelm daemon exited before ready"},
      {"not_ready", "echo '{\"ok\":false,\"error\":\"no voices\"}'\nsleep 5\n",
       "voxhelm daemon not ready: no voices"},
      {"not_json", "echo 'booting...'\nsleep 5\n", "decode voxhelm ready: "},
      {"not_an_object", "echo '[true]'\nsleep 5\n", "decode voxhelm ready: "},
      {"never_ready", "exec sleep 5\n", "voxhelm daemon not ready within 300ms", 300ms},
      {"line_too_long", "head -c 70000 /dev/zero | tr '\\0' x\nsleep 5\n",
       "voxhelm daemon exited before ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dir_.file("pids").c_str());
    std::remove(dir_.file("starts").c_str());
    auto d = daemon(c.body, c.ready);
    const auto before = std::chrono::steady_clock::now();
    const Error err = d->start({});
    EXPECT_EQ(err.message().substr(0, c.error.size()), c.error) << err.message();
    EXPECT_LT(seconds_since(before), 2.0);
    EXPECT_TRUE(last_program_gone());
    // The next request tries a fresh program.
    EXPECT_TRUE(speak(*d));
    EXPECT_EQ(starts(), 2u);
  }
  VoxhelmOptions missing;
  missing.program = dir_.file("no-such-daemon");
  VoxhelmDaemon none(nullptr, missing);
  EXPECT_EQ(none.start({}).message(),
            "start voxhelm daemon: fork/exec " + missing.program + ": no such file or directory");
}

TEST_F(Voxhelm, RequestOutcomes) {
  // Answers "ok false" to the first request, then dies after the second.
  auto d = daemon(
      "echo '{\"ok\":true,\"ready\":true}'\n"
      "answer; echo '{\"ok\":false,\"error\":\"no such voice\"}'\n"
      "answer; echo '{\"ok\":true}'\n"
      "exit 0\n");
  EXPECT_EQ(speak(*d).message(), "voxhelm failed: no such voice");
  EXPECT_FALSE(speak(*d)) << "the same program serves the next request";
  EXPECT_EQ(starts(), 1u);
  std::this_thread::sleep_for(50ms);
  // The program died between requests: this one fails writing or reading...
  const Error gone = speak(*d);
  EXPECT_TRUE(gone.message() == "voxhelm daemon stopped" ||
              gone.message().rfind("write voxhelm request: ", 0) == 0)
      << gone.message();
  // ...and the next one starts a fresh program.
  EXPECT_EQ(speak(*d).message(), "voxhelm failed: no such voice");
  EXPECT_EQ(starts(), 2u);
}

TEST_F(Voxhelm, BadAnswersKillTheProgram) {
  struct Case {
    const char* name;
    std::string answer;  // shell line after the request was read
    std::string error;
  };
  const Case cases[] = {
      {"not_json", "echo 'done!'; sleep 5", "decode voxhelm response: "},
      {"output_ends", "exec sleep 5 >/dev/null", "voxhelm daemon stopped"},
      {"too_late", "sleep 5", "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = daemon("echo '{\"ok\":true}'\nanswer\n" + c.answer + "\n");
    const auto before = std::chrono::steady_clock::now();
    const Error err = speak(*d, "hello", 300ms);
    EXPECT_EQ(err.message().substr(0, c.error.size()), c.error) << err.message();
    EXPECT_LT(seconds_since(before), 2.0);
    EXPECT_TRUE(last_program_gone());
  }
}

TEST_F(Voxhelm, CancellationKillsTheProgram) {
  auto d = daemon("echo '{\"ok\":true}'\nanswer\nsleep 5\n");
  std::stop_source connection;
  std::jthread ender([&connection] {
    std::this_thread::sleep_for(100ms);
    connection.request_stop();
  });
  EXPECT_EQ(d->speak(connection.get_token(), std::chrono::steady_clock::now() + 5s, "hi", "", 0, 0)
                .message(),
            "context canceled");
  EXPECT_TRUE(last_program_gone());
}

}  // namespace
}  // namespace trundled::testing
