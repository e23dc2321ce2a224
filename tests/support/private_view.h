#pragma once
// A private view of the machine's fixed paths for a program that runs the
// daemon. The daemon writes its fixed paths (the ALSA routing and the media
// working directories under /var/lib/trundled, custom profiles under
// /etc/trundled), and a test names a board under /dev. On a rover where the
// service is installed none of that may reach the real files, and the daemon
// under test must not open the rover's real boards. So the program moves into
// a mount namespace of its own: /etc, /var/lib, /usr/local and /dev become
// overlays whose changes live in memory and vanish with the program, and the
// serial devices the daemon scans for boards are hidden in the private /dev.
// Every child sees the same private view.

#include "rover/trundled/base/error.h"

namespace trundled::testing {

// Must run while the program has a single thread (a mount namespace can only
// be left alone by a single-threaded process). Fails without the right to
// unshare or mount.
Error enter_private_paths();

}  // namespace trundled::testing
