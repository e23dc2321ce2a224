// A wss:// dial as the daemon makes it: this program leaves the TLS code out
// (it has no trundled_tls_dial of its own), so the first secure dial loads
// trundled-tls.so from the program's directory. The module carries its own
// copy of the base library, and the program must still recognise the
// time-outs and stops that the module reports.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "rover/trundled/base/files.h"
#include "rover/trundled/platform/websocket.h"
#include "rover/trundled/platform/websocket_link.h"
#include "tests/support/loopback.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;

// True when the module beside this program is loaded.
bool module_loaded() {
  auto self = executable_path();
  if (!self) return false;
  const std::string path = self->substr(0, self->rfind('/') + 1) + kTlsModuleFile;
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr) return false;
  ::dlclose(module);
  return true;
}

TEST(TlsModule, ItsTimeOutsAndStopsAreRecognised) {
  testing::SilentListener silent;
  const std::string url = "wss://127.0.0.1:" + std::to_string(silent.port()) + "/rover";
  struct Case {
    std::string name;
    Duration timeout;
    std::optional<std::chrono::milliseconds> stop_after;
    Error expected;
    Error other;
  };
  const Case cases[] = {
      {"time-out", 200ms, std::nullopt, deadline_error(), canceled_error()},
      {"stop", 10s, 50ms, canceled_error(), deadline_error()},
  };
  for (const Case& c : cases) {
    std::stop_source stop;
    std::jthread stopper;
    if (c.stop_after) {
      stopper = std::jthread([&stop, after = *c.stop_after] {
        std::this_thread::sleep_for(after);
        stop.request_stop();
      });
    }
    auto dialled = WebSocketConnection::dial(url, c.timeout, WebSocketConnection::kDefaultReadLimit,
                                             stop.get_token());
    ASSERT_FALSE(dialled) << c.name;
    ASSERT_TRUE(module_loaded()) << c.name << ": " << dialled.error().message();
    EXPECT_TRUE(dialled.error().is(c.expected)) << c.name << ": " << dialled.error().message();
    EXPECT_FALSE(dialled.error().is(c.other)) << c.name << ": " << dialled.error().message();
  }
}

}  // namespace
}  // namespace trundled
