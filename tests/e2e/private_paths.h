#pragma once
// The daemon under test writes its fixed paths (the ALSA routing and the media
// working directories under /var/lib/trundled, custom profiles under
// /etc/trundled), and one test names a board under /dev. On a rover where the
// service is installed none of that may reach the real files, and the daemon
// under test must not open the rover's real boards. So this test program runs
// in a mount namespace of its own, set up before the first test: /etc,
// /var/lib, /usr/local and /dev are overlays whose changes live in memory and
// vanish with the program, and the serial devices the daemon scans for boards
// are hidden in the private /dev. Every child sees the same private view.

#include "rover/trundled/base/error.h"

namespace trundled::testing {

// Why the private view could not be made (no right to unshare or mount), or
// no error when it is in place. Tests that run the daemon skip with it.
const Error& private_paths_error();

}  // namespace trundled::testing
