/*
 * Checks that one notice goes two ways: notify() publishes a daemon.notice event to the queue
 * given to set_events() and appends the alert text to the console, and trouble on one way must not
 * stop the other. Ordinary files stand in for the terminal where the written text is read back,
 * and a ManualClock fixes the time where that text is compared exactly. Console failures are
 * observed through the log.
 */
#include "rover/trundled/platform/console.h"

#include <gtest/gtest.h>

#include <chrono>

#include "rover/trundled/base/files.h"
#include "tests/support/support.h"

namespace trundled {
namespace {

using testing::CapturedLog;
using testing::TempDir;

TEST(ConsoleNotifier, AlertTextStartsOnAFreshLineWithUtcTime) {
  const struct {
    // Milliseconds round down to whole seconds, before 1970 too: -1 gives 23:59:59 of the previous
    // day, where truncation toward zero would give 1970-01-01 00:00:00. The last case drops its
    // 999 ms.
    int64_t unix_millis;
    const char* when;
  } cases[] = {
      {1714568523000, "2024-05-01 13:02:03"},
      {-1, "1969-12-31 23:59:59"},
      // Past the end of a 32-bit time_t (armhf) in January 2038.
      {2147483648000, "2038-01-19 03:14:08"},
      {4102444800999, "2100-01-01 00:00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ConsoleNotifier::alert_text(c.unix_millis, "trundled stopped."),
              std::string("\r\n*** rover alert - ") + c.when + " UTC ***\r\ntrundled stopped.\r\n");
}

TEST(ConsoleNotifier, PublishesEventAndAppendsToConsole) {
  TempDir dir;
  std::string console = dir.write("tty", "earlier text");
  // One reading serves both outputs: it appears unchanged as the event's ts and as 2024-05-01
  // 13:02:03 in the alert headers.
  ManualClock clock(1714568523000);
  EventQueue events(4);
  ConsoleNotifier notifier(console, nullptr, clock);
  notifier.set_events(&events);

  notifier.notify("Control server connected.");
  notifier.notify("second");

  auto first = events.try_pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(json_compact(first->to_json()),
            R"({"type":"event","event":"daemon.notice","ts":1714568523000,)"
            R"("data":{"message":"Control server connected."}})");
  auto text = read_file(console);
  ASSERT_TRUE(text);
  // The earlier text must survive, so a write that truncated the console would fail here.
  EXPECT_EQ(*text, "earlier text" +
                       ConsoleNotifier::alert_text(1714568523000, "Control server connected.") +
                       ConsoleNotifier::alert_text(1714568523000, "second"));
}

TEST(ConsoleNotifier, MissingConsoleIsLoggedAndEventStillPublished) {
  TempDir dir;
  CapturedLog log;
  EventQueue events(4);
  std::string missing = dir.file("tty1");
  ConsoleNotifier notifier(missing, log.logger());
  notifier.set_events(&events);

  notifier.notify("hello");

  EXPECT_EQ(events.size(), 1u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "console notification open failed for " + missing + ": open " +
                                missing + ": no such file or directory");
  // The console is never created.
  EXPECT_TRUE(testing::list_dir(dir.path()).empty());
}

TEST(ConsoleNotifier, FullQueueStillReachesConsole) {
  TempDir dir;
  std::string console = dir.write("tty", "");
  EventQueue events(1);
  // Takes the only slot, so the queue has no room for the notice when notify() runs.
  events.try_push(RoverEvent{"other", 1, {}});
  ConsoleNotifier notifier(console, nullptr);
  notifier.set_events(&events);

  notifier.notify("still shown");

  EXPECT_EQ(events.size(), 1u);
  EXPECT_NE(read_file(console)->find("still shown"), std::string::npos);
}

TEST(ConsoleNotifier, StoppedConsoleDropsTheAlertWithoutWaiting) {
  // A terminal whose output was stopped (Ctrl-S, Scroll Lock) takes nothing.
  testing::StoppedTerminal console;
  CapturedLog log;
  EventQueue events(4);
  ConsoleNotifier notifier(console.device(), log.logger());
  notifier.set_events(&events);

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) notifier.notify("trundled stopped.");
  // The bound covers all three alerts together, so no single call may wait for the terminal to
  // resume.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

  EXPECT_EQ(events.size(), 3u);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0], "console notification write failed for " + console.device() +
                                ": write " + console.device() +
                                ": resource temporarily unavailable");
}

// The free notify() accepts a null notifier, so its callers need no check of their own.
TEST(ConsoleNotifier, AbsentNotifierIgnoresAlerts) { notify(nullptr, "nobody listens"); }

}  // namespace
}  // namespace trundled
