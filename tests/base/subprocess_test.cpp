/*
 * Runs real programs, mostly short /bin/sh scripts, and checks what the calls that start, stream,
 * wait for and kill them report. Most tests go through sh() and run(), or call the runner directly
 * when they need their own time limit or stop token; the Subprocess tests hold the handle and
 * drive its pipes, wait and kill themselves. Scripts print the pid of a background child so that
 * the test can probe who survived. Stops come from a second thread after a short delay, and
 * elapsed time is bounded, so a call that merely waits out the script fails.
 */
#include "rover/trundled/base/subprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/support.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace trundled {
namespace {

using testing::process_alive;
using testing::seconds_since;

// The program under test is the shell itself. Scripts that say exec replace the shell with the
// command, so the pid that gets killed is the sleeping or writing program and no extra child is
// left behind.
ProcessSpec sh(const std::string& script) { return ProcessSpec{{"/bin/sh", "-c", script}}; }

// Far longer than any program here should take.
constexpr Duration kLimit{std::chrono::seconds(20)};

// Uses an empty stop token, which can never ask for a stop, so only the program's own end or
// kLimit finishes the run.
RunOutput run(const ProcessSpec& spec, const RunOptions& options = {}) {
  return run_program(spec, kLimit, {}, options);
}

// Polls for up to about two seconds (200 times 10ms), because a killed grandchild is not ours to
// wait for and disappears a little after the kill. The last check decides, so a death during the
// final sleep still counts.
bool eventually_dead(pid_t pid) {
  for (int i = 0; i < 200 && process_alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !process_alive(pid);
}

TEST(RunProgram, ReportsHowTheProgramEnded) {
  struct Case {
    std::string script;
    std::string error;
    int exit_code;
    int signal;
  };
  // $$ is the shell's own pid, so those scripts kill the very program that was started. A death by
  // signal gives exit code -1 and the signal number; an ordinary exit gives its status and signal
  // 0.
  const Case cases[] = {
      {"exit 0", "", 0, 0},
      {"exit 3", "exit status 3", 3, 0},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"kill -INT $$", "signal: interrupt", -1, SIGINT},
      {"kill -KILL $$", "signal: killed", -1, SIGKILL},
      {"kill -HUP $$", "signal: hangup", -1, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = run(sh(c.script));
    EXPECT_EQ(out.exit.error.message(), c.error);
    EXPECT_EQ(static_cast<bool>(out.exit.error), !c.error.empty());
    EXPECT_EQ(out.exit.exit_code, c.exit_code);
    EXPECT_EQ(out.exit.signal, c.signal);
  }
}

TEST(RunProgram, InterleavesBothStreamsAndBoundsTheOutput) {
  struct Case {
    std::string script;
    std::size_t limit;
    std::string output;
  };
  // With a limit of 8, "head\n" takes five bytes and three are left for the first "tail\n", hence
  // "tai". Cut output is not an error, not even when the limit is 0.
  const Case cases[] = {
      {"echo one; echo two >&2; echo three; echo four >&2", 1024, "one\ntwo\nthree\nfour\n"},
      // Far more than a pipe holds: the rest is drained and dropped, and the
      // program is neither blocked nor killed by a broken pipe.
      {"echo head; yes tail | head -c 1000000; echo end >&2", 8, "head\ntai"},
      {"echo any", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    RunOptions opts;
    opts.output_limit = c.limit;
    auto out = run(sh(c.script), opts);
    EXPECT_FALSE(out.exit.error) << out.exit.error.message();
    EXPECT_EQ(out.output, c.output);
  }
}

TEST(RunProgram, FeedsInput) {
  // Larger than a pipe in both directions: writing all input before reading
  // would deadlock against a program that echoes as it reads.
  std::string big;
  // Counting lines make every part of the input different, so a lost, repeated or swapped chunk
  // shows up in the comparison, which a run of one character would hide.
  for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i) + "\n";
  struct Case {
    std::string script;
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"cat", big, big},
      {"read line; echo \"got $line\"", "hello\nrest\n", "got hello\n"},
      // The program never reads: the unread input must not raise SIGPIPE here.
      {"exit 0", big, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    RunOptions opts;
    opts.input = c.input;
    // 1 << 20 is 1048576 bytes, well above the 300000 or so that cat echoes, so the limit does not
    // cut the output compared here.
    opts.output_limit = 1 << 20;
    auto out = run(sh(c.script), opts);
    EXPECT_FALSE(out.exit.error) << out.exit.error.message();
    // Compared inside EXPECT_TRUE so that a failure prints a size instead of two texts of 300 kB.
    EXPECT_TRUE(out.output == c.output) << "output of " << out.output.size() << " bytes";
  }
}

TEST(RunProgram, TimeoutAndStopKillTheProgramPromptly) {
  for (bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop token" : "timeout");
    std::stop_source stop;
    // Declared after the stop source, so it is destroyed, and thereby joined, before the source
    // its thread refers to.
    std::jthread stopper;
    if (by_stop)
      stopper = std::jthread([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
      });
    auto start = std::chrono::steady_clock::now();
    auto out = run_program(sh("echo started; exec sleep 30"), by_stop ? kLimit : Duration(100ms),
                           stop.get_token());
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_EQ(out.exit.error.message(), by_stop ? "signal: killed" : "timed out after 100ms");
    // Both ways end in SIGKILL; the error alone tells them apart. Only an overrun is a
    // deadline_error, while a stop reads like any other kill.
    EXPECT_EQ(out.exit.error.is(deadline_error()), !by_stop);
    EXPECT_EQ(out.exit.signal, SIGKILL);
    // What was written before the kill is still returned.
    EXPECT_EQ(out.output, "started\n");
  }
}

TEST(RunProgram, TimeoutKillsAProgramThatNeverStopsWriting) {
  RunOptions opts;
  // Four bytes hold exactly two "y\n" lines. The limit is reached almost at once while the flood
  // goes on, so the time limit must take effect even though there is always more output to read.
  opts.output_limit = 4;
  auto start = std::chrono::steady_clock::now();
  auto out = run_program(sh("exec yes"), Duration(100ms), {}, opts);
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_EQ(out.exit.error.message(), "timed out after 100ms");
  EXPECT_EQ(out.output, "y\ny\n");
}

TEST(RunProgram, AlreadyStoppedTokenStartsNothing) {
  testing::TempDir dir;
  std::stop_source stop;
  stop.request_stop();
  auto out = run_program(sh("touch " + dir.file("ran")), kLimit, stop.get_token());
  EXPECT_EQ(out.exit.error.message(), "not started: stopping");
  EXPECT_TRUE(out.exit.error.is(canceled_error()));
  // The script would have created the file, so its absence shows that the shell never ran, beyond
  // what the error message claims.
  EXPECT_NE(::access(dir.file("ran").c_str(), F_OK), 0);
}

TEST(RunProgram, BackgroundChildrenHoldingTheOutput) {
  // The program leaves a child that keeps the output pipe open. When the
  // program ends by itself the call gives up after the grace period and the
  // child may live on; a program that overruns is killed with its whole group.
  struct Case {
    Duration limit;
    bool child_survives;
    std::string error;
  };
  const Case cases[] = {
      {kLimit, true, ""},
      {Duration(100ms), false, "timed out after 100ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // $! is the pid of the background sleep. Without wait the shell exits at once and leaves the
    // sleep behind; with wait it stays until the 100ms limit strikes.
    ProcessSpec spec = sh(c.child_survives ? "sleep 30 & echo $!" : "sleep 30 & echo $!; wait");
    RunOptions opts;
    // Much shorter than the two seconds allowed below, which in turn are much shorter than the
    // sleep of 30 seconds, so a call that waits for the child to close the pipe fails.
    opts.output_grace = Duration(150ms);
    auto start = std::chrono::steady_clock::now();
    auto out = run_program(spec, c.limit, {}, opts);
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_EQ(out.exit.error.message(), c.error);
    pid_t child = std::atoi(out.output.c_str());
    // Must stop the test here: atoi gives 0 for text without a number, and a kill of pid 0 would
    // hit the test's own process group.
    ASSERT_GT(child, 0) << out.output;
    if (c.child_survives) {
      EXPECT_TRUE(process_alive(child));
      ::kill(child, SIGKILL);
    } else {
      EXPECT_TRUE(eventually_dead(child));
    }
  }
}

TEST(RunProgram, StartFailures) {
  testing::TempDir dir;
  // Mode 0644 has no execute bit, so the file is found but cannot be run.
  std::string not_executable = dir.write("plain", "#!/bin/sh\n", 0644);
  struct Case {
    ProcessSpec spec;
    std::string error;
  };
  // A name with a slash is executed as given, and a bare name is looked up on PATH first, hence
  // the two kinds of message. A missing working directory is reported as a chdir failure although
  // /bin/true itself could run.
  const Case cases[] = {
      {ProcessSpec{{"trundled-no-such-program"}},
       "exec: \"trundled-no-such-program\": executable file not found in $PATH"},
      {ProcessSpec{{"/nonexistent/prog"}},
       "fork/exec /nonexistent/prog: no such file or directory"},
      {ProcessSpec{{not_executable}}, "fork/exec " + not_executable + ": permission denied"},
      {ProcessSpec{{dir.path()}}, "fork/exec " + dir.path() + ": permission denied"},
      {ProcessSpec{{"/bin/true"}, std::nullopt, "/nonexistent/dir"},
       "chdir /nonexistent/dir: no such file or directory"},
      {ProcessSpec{{}}, "exec: no command"},
  };
  // Each failure must read the same through three ways of starting: in the exit of a finished run
  // with exit code -1, as the error of Subprocess::start, and as the return value of
  // start_detached_reaped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto out = run(c.spec);
    EXPECT_EQ(out.exit.error.message(), c.error);
    EXPECT_EQ(out.exit.exit_code, -1);
    auto started = Subprocess::start(c.spec, {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.error);
    EXPECT_EQ(start_detached_reaped(c.spec).message(), c.error);
  }
}

TEST(RunProgram, EnvironmentAndWorkingDirectoryReachTheChild) {
  testing::TempDir dir;
  ::setenv("TRUNDLED_TEST_INHERITED", "from-daemon", 1);

  ProcessSpec given = sh("echo \"$A $B ${TRUNDLED_TEST_INHERITED:-unset}\"; pwd");
  // A given list replaces the inherited environment instead of adding to it, so the variable set
  // above prints as "unset". The second run, without a list, does inherit it.
  given.env = std::vector<std::string>{"A=1", "B=2", "A=3"};  // the last A wins
  given.cwd = dir.path();
  auto out = run(given);
  EXPECT_FALSE(out.exit.error) << out.exit.error.message();
  EXPECT_EQ(out.output, "3 2 unset\n" + dir.path() + "\n");

  auto inherited = run(sh("echo $TRUNDLED_TEST_INHERITED"));
  EXPECT_EQ(inherited.output, "from-daemon\n");
  ::unsetenv("TRUNDLED_TEST_INHERITED");
}

TEST(RunProgram, FindsBareNamesOnThePath) {
  testing::TempDir dir;
  dir.script("trundled-stand-in", "echo \"stand-in $1\"\n");
  // Copied into a string because the pointer from getenv may no longer be valid after the setenv
  // below.
  std::string old_path = ::getenv("PATH");
  ::setenv("PATH", (dir.path() + ":" + old_path).c_str(), 1);
  // The lookup happens during this call, so PATH can be put back right after it and before the
  // checks.
  auto out = run(ProcessSpec{{"trundled-stand-in", "arg"}});
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(out.exit.error) << out.exit.error.message();
  EXPECT_EQ(out.output, "stand-in arg\n");
}

// A program file past 2 GiB (sparse here) is found and run: on a 32-bit target
// stat fails with EOVERFLOW on it unless file offsets are 64 bits wide.
TEST(RunProgram, RunsAProgramFileLargerThan2GiB) {
  // Fails the build rather than the run when off_t is narrow; the size used below would not fit in
  // 32 bits.
  static_assert(sizeof(off_t) == 8, "64-bit file offsets (_FILE_OFFSET_BITS=64)");
  testing::TempDir dir;
  // The explicit exit ends the shell before it reads on into the zero bytes that the truncate
  // below appends.
  const std::string big = dir.write("big", "#!/bin/sh\necho big\nexit 0\n", 0755);
  // 3 << 30 is 3221225472 bytes, past the 2147483647 that a signed 32-bit offset can hold. The
  // off_t operand makes the shift 64 bits wide; a plain int would overflow.
  ASSERT_EQ(::truncate(big.c_str(), off_t{3} << 30), 0) << errno_text(errno);
  auto found = look_path(big);
  EXPECT_TRUE(found) << found.error().message();
  auto out = run(ProcessSpec{{big}});
  EXPECT_FALSE(out.exit.error) << out.exit.error.message();
  EXPECT_EQ(out.output, "big\n");
}

TEST(LookPath, Errors) {
  testing::TempDir dir;
  std::string plain = dir.write("plain", "x", 0644);
  struct Case {
    std::string name;
    std::string error;
  };
  // A name with a slash is checked where it points, so its message says what was wrong there; a
  // bare name only reports that the search on PATH found nothing.
  const Case cases[] = {
      {"trundled-no-such-program",
       "exec: \"trundled-no-such-program\": executable file not found in $PATH"},
      {"/nonexistent/x",
       "exec: \"/nonexistent/x\": stat /nonexistent/x: no such file or directory"},
      {dir.path(), "exec: \"" + dir.path() + "\": is a directory"},
      {plain, "exec: \"" + plain + "\": permission denied"},
  };
  for (const auto& c : cases) {
    auto found = look_path(c.name);
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error().message(), c.error);
  }
  auto sh_path = look_path("sh");
  ASSERT_TRUE(sh_path) << sh_path.error().message();
  // A bare name comes back as an absolute path.
  EXPECT_THAT(*sh_path, StartsWith("/"));
}

TEST(ProgramError, CarriesTheOutputAndKeepsTheCause) {
  auto out = run(sh("echo ' partial'; exit 2"));
  Error e = program_error(out);
  // The output goes between the parentheses unchanged: the leading blank and the final newline are
  // both kept.
  EXPECT_EQ(e.message(), "exit status 2 ( partial\n)");
  EXPECT_TRUE(e.is(out.exit.error));
  EXPECT_EQ(e.cause().message(), "exit status 2");
  // A successful run yields an empty error even though it printed something.
  EXPECT_FALSE(program_error(run(sh("echo fine"))));
}

// What run_streaming handed over, per stream; read from other threads.
class Streamed {
 public:
  // The callbacks capture this and the strings by reference, so this object must stay in place and
  // outlive the run that uses the options.
  StreamOptions options(Duration grace) {
    StreamOptions o;
    o.on_stdout = [this](std::string_view chunk) { add(out_, chunk); };
    o.on_stderr = [this](std::string_view chunk) { add(err_, chunk); };
    o.output_grace = grace;
    return o;
  }
  std::string out() const { return get(out_); }
  std::string err() const { return get(err_); }

 private:
  void add(std::string& to, std::string_view chunk) {
    std::lock_guard lock(mu_);
    to.append(chunk);
  }
  // Returns a copy made under the lock. A reference would let the caller read the string while the
  // runner appends to it.
  std::string get(const std::string& from) const {
    std::lock_guard lock(mu_);
    return from;
  }
  mutable std::mutex mu_;
  std::string out_, err_;
};

TEST(RunStreaming, HandsOverEachStreamAsItArrivesAndStopKillsTheGroup) {
  Streamed got;
  std::stop_source stop;
  bool seen_while_running = false;
  std::jthread stopper([&] {
    // Looks for up to five seconds (500 times 10ms) and then requests the stop in either case, so
    // a run that never hands anything over still ends and fails the checks instead of hanging.
    for (int i = 0; i < 500 && !seen_while_running; ++i) {
      std::this_thread::sleep_for(10ms);
      seen_while_running = got.out().find('\n') != std::string::npos && got.err() == "warn\n";
    }
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  // The background sleep holds the output pipe, so killing the shell alone would keep the call for
  // the grace of ten seconds. Returning within the 5.5 seconds checked below therefore means that
  // the group was killed.
  ProcessExit exit = run_streaming(sh("sleep 30 & echo $!; echo warn >&2; wait"), stop.get_token(),
                                   got.options(Duration(10s)));
  // Joined before seen_while_running is read: it is a plain bool that the stopper thread writes.
  stopper.join();
  EXPECT_TRUE(seen_while_running);
  EXPECT_LT(seconds_since(start), 5.5);
  EXPECT_EQ(exit.error.message(), "signal: killed");
  EXPECT_EQ(got.err(), "warn\n");
  pid_t child = std::atoi(got.out().c_str());
  ASSERT_GT(child, 0) << got.out();
  EXPECT_TRUE(eventually_dead(child));
}

TEST(RunStreaming, BackgroundChildrenAreKilledOnceTheOutputIsDrained) {
  // A child that holds the output keeps the call for the grace period only;
  // one that let go of it does not hold the call at all. Neither survives it.
  struct Case {
    std::string script;
    Duration grace;
    double at_least, below;
  };
  // The first child inherits stdout, so the call lasts at least the 200ms of grace. The second has
  // both streams on /dev/null, so the pipes end with the shell and the 20 seconds of grace must
  // not be spent.
  const Case cases[] = {
      {"sleep 30 & echo $!", Duration(200ms), 0.2, 2.0},
      {"sleep 30 >/dev/null 2>&1 & echo $!", Duration(20s), 0.0, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Streamed got;
    auto start = std::chrono::steady_clock::now();
    ProcessExit exit = run_streaming(sh(c.script), {}, got.options(c.grace));
    double took = seconds_since(start);
    EXPECT_FALSE(exit.error) << exit.error.message();
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    pid_t child = std::atoi(got.out().c_str());
    ASSERT_GT(child, 0) << got.out();
    // Unlike run_program after a normal end, run_streaming leaves no background child alive,
    // whether or not it held the output.
    EXPECT_TRUE(eventually_dead(child));
  }
}

TEST(RunStreaming, FloodIsHandedOverWithoutBeingKept) {
  std::size_t bytes = 0;  // only the runner's thread touches it
  StreamOptions o;
  o.on_stdout = [&bytes](std::string_view chunk) { bytes += chunk.size(); };
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  ProcessExit exit = run_streaming(sh("exec yes"), stop.get_token(), o);
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_EQ(exit.error.message(), "signal: killed");
  EXPECT_GT(bytes, 0u);
}

TEST(RunStreaming, NothingStarts) {
  testing::TempDir dir;
  std::stop_source stopped;
  stopped.request_stop();
  ProcessSpec spec = sh("touch " + dir.file("ran"));
  // Same script as spec, so both runs would create the same file and the one check at the end
  // covers both.
  ProcessSpec nowhere = spec;
  nowhere.cwd = dir.file("missing");
  EXPECT_EQ(run_streaming(spec, stopped.get_token(), {}).error.message(), "not started: stopping");
  EXPECT_EQ(run_streaming(nowhere, {}, {}).error.message(),
            "chdir " + dir.file("missing") + ": no such file or directory");
  EXPECT_NE(::access(dir.file("ran").c_str(), F_OK), 0);
}

TEST(Subprocess, TalksThroughPipes) {
  auto p = Subprocess::start(sh("while read l; do echo \"out $l\"; echo \"err $l\" >&2; done"),
                             {.stdin_pipe = true, .stdout_pipe = true, .stderr_pipe = true});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_FALSE(write_to_child(p->stdin_fd(), "a\nb\n"));
  // Gives the loop in the script its end of file. Without it the shell would wait for another
  // line, and the reads below would never end.
  p->close_stdin();
  auto read_all = [](int fd) {
    std::string all;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    return all;
  };
  // Reading stdout to its end before touching stderr works only because the few bytes on stderr
  // fit in the pipe; a child with much more to say there would block and never close stdout.
  EXPECT_EQ(read_all(p->stdout_fd()), "out a\nout b\n");
  EXPECT_EQ(read_all(p->stderr_fd()), "err a\nerr b\n");
  ProcessExit exit = p->wait(kLimit, {});
  EXPECT_FALSE(exit.error) << exit.error.message();
  EXPECT_EQ(p->wait(kLimit, {}).exit_code, 0) << "a second wait repeats the result";
}

TEST(Subprocess, WritingToAChildThatHasGoneIsAnError) {
  auto p = Subprocess::start(sh("exit 0"), {.stdin_pipe = true});
  ASSERT_TRUE(p);
  // Once the program has ended nobody holds the read end of its stdin. The descriptor stays usable
  // after wait, and the write has to come back as an error instead of raising SIGPIPE in the test.
  p->wait(kLimit, {});
  EXPECT_EQ(write_to_child(p->stdin_fd(), "late\n").message(), "write |1: broken pipe");
}

TEST(Subprocess, StopAndTimeLimitKillAWaitingProgram) {
  for (bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop token" : "time limit");
    auto p = Subprocess::start(sh("exec sleep 30"), {});
    ASSERT_TRUE(p);
    std::stop_source stop;
    std::jthread stopper;
    if (by_stop)
      stopper = std::jthread([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
      });
    auto start = std::chrono::steady_clock::now();
    ProcessExit exit = p->wait(by_stop ? kLimit : Duration(50ms), stop.get_token());
    EXPECT_EQ(exit.error.message(), by_stop ? "signal: killed" : "timed out after 50ms");
    EXPECT_LT(seconds_since(start), 2.0);
    // Checked without polling: by the time wait returns the program must be gone already.
    EXPECT_FALSE(process_alive(p->pid()));
  }
}

TEST(Subprocess, KillFromAnotherThreadAndGroupKill) {
  auto p = Subprocess::start(sh("sleep 30 & echo $!; wait"), {.stdout_pipe = true});
  ASSERT_TRUE(p);
  char buf[32] = {};
  // Waiting for the pid also makes sure that the background sleep exists before the kill. One byte
  // of the zeroed buffer is left out of the read so that atoi finds a terminator.
  ASSERT_GT(::read(p->stdout_fd(), buf, sizeof buf - 1), 0);
  pid_t child = std::atoi(buf);

  ProcessSpec group_spec = sh("sleep 30 & echo $!; wait");
  // The same script as before, but in a process group of its own that kill() addresses as a whole,
  // so its sleep must die along with the shell.
  group_spec.new_process_group = true;
  group_spec.kill_group = true;
  auto g = Subprocess::start(group_spec, {.stdout_pipe = true});
  ASSERT_TRUE(g);
  char gbuf[32] = {};
  ASSERT_GT(::read(g->stdout_fd(), gbuf, sizeof gbuf - 1), 0);
  pid_t group_child = std::atoi(gbuf);

  std::jthread killer([&] {
    std::this_thread::sleep_for(20ms);
    p->kill();
    g->kill();
  });
  EXPECT_EQ(p->wait(kLimit, {}).error.message(), "signal: killed");
  EXPECT_EQ(g->wait(kLimit, {}).error.message(), "signal: killed");
  EXPECT_TRUE(process_alive(child)) << "a plain kill reaches the program only";
  ::kill(child, SIGKILL);
  EXPECT_TRUE(eventually_dead(group_child));
}

TEST(Subprocess, DestructorKillsAndReapsARunningProgram) {
  pid_t pid;
  {
    auto p = Subprocess::start(sh("exec sleep 30"), {});
    ASSERT_TRUE(p);
    pid = p->pid();
    Subprocess moved = std::move(*p);  // only one of them owns the program
  }
  EXPECT_FALSE(process_alive(pid));
  // waitpid can only fail here if no such child is left to collect; a zombie would return its pid.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
}

TEST(StartDetachedReaped, RunsAndReapsInTheBackground) {
  testing::TempDir dir;
  std::string marker = dir.file("pid");
  // The pid is written to a temporary name and then renamed, so the loop below finds either no
  // marker or a complete one. The two echoes write to both streams, which nobody here reads.
  ASSERT_FALSE(start_detached_reaped(sh("echo $$ > " + marker + ".tmp; mv " + marker + ".tmp " +
                                        marker + "; echo noise; echo noise >&2")));
  std::string text;
  for (int i = 0; i < 500 && text.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    // A file that cannot be opened leaves text empty, which keeps the loop going for up to five
    // seconds.
    std::ifstream(marker) >> text;
  }
  pid_t pid = std::atoi(text.c_str());
  ASSERT_GT(pid, 0);
  // Reaped means the entry disappears altogether instead of staying a zombie.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// A reboot or an update is waited for however long it takes; a stop ends only
// the wait, the program goes on and is reaped in the background.
TEST(RunToEndUnlessStopped, WaitsForTheEndOrLeavesTheProgramRunning) {
  auto done = run_to_end_unless_stopped(sh("sleep 0.2; exit 4"), {});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->error.message(), "exit status 4");
  // A failed start counts as an end and carries its error; an empty result is kept for the case of
  // a stop.
  EXPECT_EQ(run_to_end_unless_stopped(ProcessSpec{{"/nonexistent/update"}}, {})->error.message(),
            "fork/exec /nonexistent/update: no such file or directory");

  testing::TempDir dir;
  const std::string marker = dir.file("finished");
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_to_end_unless_stopped(sh("sleep 0.5; touch " + marker), stop.get_token()));
  // The stop comes at 100ms and the script needs at least 500ms, so 400ms separates a wait that
  // was given up from one that lasted to the end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  bool finished = false;
  // Also keeps the temporary directory in place until the program has created its marker in it.
  for (int i = 0; i < 300 && !finished; ++i) {
    std::this_thread::sleep_for(10ms);
    finished = ::access(marker.c_str(), F_OK) == 0;
  }
  EXPECT_TRUE(finished) << "the program was cut short";
}

}  // namespace
}  // namespace trundled
