#include "tests/e2e/private_paths.h"

#include <gtest/gtest.h>

#include "tests/support/private_view.h"

namespace trundled::testing {
namespace {

Error failure;

// Before the first test, while the program has a single thread (a mount
// namespace can only be left alone by a single-threaded process).
class PrivatePaths : public ::testing::Environment {
 public:
  void SetUp() override {
    if (Error e = enter_private_paths())
      failure = Error::wrap("no private view of the machine's fixed paths", e);
  }
};

[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new PrivatePaths);

}  // namespace

const Error& private_paths_error() { return failure; }

}  // namespace trundled::testing
