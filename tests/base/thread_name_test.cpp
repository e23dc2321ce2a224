/*
 * Names a fresh thread for each case and reads the name back through pthread_getname_np: 19
 * characters are cut to 15 and an empty name stays empty.
 */
#include "rover/trundled/base/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace trundled {
namespace {

TEST(ThreadName, NamesTheCallingThreadCutToFifteenCharacters) {
  struct Case {
    std::string given;
    std::string shown;
  };
  for (const Case& c : {Case{"control-io", "control-io"},
                        Case{"media-audioPlayback", "media-audioPlay"}, Case{"", ""}}) {
    std::string seen;
    std::thread([&] {
      name_this_thread(c.given);
      // Larger than the longest name expected, so the buffer itself cuts nothing.
      char buf[64] = {};
      ASSERT_EQ(pthread_getname_np(pthread_self(), buf, sizeof buf), 0);
      seen = buf;
    }).join();
    EXPECT_EQ(seen, c.shown) << c.given;
  }
}

}  // namespace
}  // namespace trundled
