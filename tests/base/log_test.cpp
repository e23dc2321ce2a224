/*
 * Checks the log line format and the error type. Timestamps are compared at fixed points in time,
 * several threads write through one logger to show that lines stay whole, and errors are tested
 * for both their text and their cause, which must survive wrapping.
 */
#include "rover/trundled/base/log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <thread>
#include <vector>

#include "rover/trundled/base/error.h"
#include "tests/base/pattern.h"

namespace trundled {
namespace {

using std::chrono::sys_days;
using namespace std::chrono;

// Fractions are cut, not rounded: the extra 999ns must not carry into the new year. One
// microsecond before 1970 has to round down to the previous second, since rounding towards zero
// would leave a negative fraction.
TEST(Logger, TimestampIsUtcWithMicroseconds) {
  const struct {
    system_clock::time_point t;
    const char* text;
  } cases[] = {
      {sys_days(2024y / 5 / 1) + 13h + 2min + 3s + 123456us, "2024/05/01 13:02:03.123456"},
      {sys_days(2024y / 12 / 31) + 23h + 59min + 59s + 999999us + 999ns,
       "2024/12/31 23:59:59.999999"},
      {sys_days(1970y / 1 / 1) - 1us, "1969/12/31 23:59:59.999999"},
      // Past the end of a 32-bit time_t (armhf) in January 2038.
      {sys_days(2038y / 1 / 19) + 3h + 14min + 8s, "2038/01/19 03:14:08.000000"},
      {sys_days(2100y / 3 / 1) + 1us, "2100/03/01 00:00:00.000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(Logger::timestamp(c.t), c.text);
}

TEST(Logger, WholeLinesFromManyThreads) {
  std::string out;  // deliberately unguarded: the logger serialises its sink
  Logger log("trundled: ", [&](std::string_view line) { out += line; });
  std::vector<std::thread> threads;
  // The thread number is copied because the loop goes on changing t; the logger is shared by
  // reference and outlives the threads, which are joined below.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.logf("worker {} line {}", t, i);
    });
  for (auto& th : threads) th.join();
  // The newline is already there, so the logger must not add another: an empty line would match
  // neither pattern below.
  log.log("ends with its own newline\n");

  std::istringstream in(out);
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    ASSERT_TRUE(testing::matches_digits(l, "trundled: #/#/# #:#:#.# worker # line #") ||
                testing::matches_digits(l, "trundled: #/#/# #:#:#.# ends with its own newline"))
        << l;
  }
  // 800 lines from the threads and one from the main thread. A lost line shows up here, a mixed
  // one in the patterns above.
  EXPECT_EQ(count, 4 * 200 + 1);
  // Needed because getline also accepts a last line without a newline.
  EXPECT_EQ(out.back(), '\n');
}

TEST(Error, ErrnoTexts) {
  Error e = errno_error("open", "/x", ENOENT);
  EXPECT_EQ(e.message(), "open /x: no such file or directory");
  EXPECT_TRUE(e.is(errno_cause(ENOENT)));
  EXPECT_FALSE(e.is(errno_cause(EACCES)));
  // With an empty path the space before it goes too.
  EXPECT_EQ(errno_error("fsync", "", EIO).message(), "fsync: input/output error");
  EXPECT_EQ(errno_text(EACCES), "permission denied");
}

TEST(Error, EndedWaitsStayRecognisableThroughWrapping) {
  struct Case {
    Error made;
    Error other;
    std::string text;
  };
  const Case cases[] = {
      {canceled_error(), deadline_error(), "context canceled"},
      {deadline_error(), canceled_error(), "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // with_cause keeps the cause for comparison but leaves its text out, whereas wrap puts its
    // prefix before the message. Hence "read: query failed", with no mention of the cancelled
    // wait.
    const Error wrapped = Error::wrap("read", Error::with_cause("query failed", c.made));
    EXPECT_EQ(c.made.message(), c.text);
    EXPECT_EQ(wrapped.message(), "read: query failed");
    EXPECT_TRUE(wrapped.is(c.made));
    EXPECT_FALSE(wrapped.is(c.other));
    EXPECT_FALSE(Error(c.text).is(c.made));  // the same text is not the same error
  }
}

}  // namespace
}  // namespace trundled
