#pragma once
// Every test program that runs the daemon enters the private view of the
// machine's fixed paths (tests/support/private_view.h) before its first test.

#include "rover/trundled/base/error.h"

namespace trundled::testing {

// Why the private view could not be made (no right to unshare or mount), or
// no error when it is in place. Tests that run the daemon skip with it.
const Error& private_paths_error();

}  // namespace trundled::testing
