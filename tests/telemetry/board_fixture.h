#pragma once
// A board in a temporary directory: fixture /proc and /sys trees, and a
// directory of stand-in programs that is the whole search path while the
// fixture lives (so "vcgencmd" exists only when a test writes one).

#include <cstdlib>
#include <string>

#include "rover/trundled/telemetry/sources.h"
#include "tests/support/support.h"

namespace trundled::testing {

// A wireless table as the kernel prints it, with one interface.
inline const std::string kWirelessTable =
    "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
    " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
    " wlan0: 0000   52.  -58.  -256        0      0      0      0      0        0\n";

// What "iw dev wlan0 link" prints for an associated station.
inline const std::string kIWLink =
    "Connected to 00:11:22:33:44:55 (on wlan0)\n"
    "\tSSID: RoverNet\n"
    "\tfreq: 2437\n"
    "\tRX: 98765 bytes (321 packets)\n"
    "\tTX: 4321 bytes (54 packets)\n"
    "\tsignal: -48 dBm\n"
    "\trx bitrate: 72.2 MBit/s MCS 7 short GI\n"
    "\ttx bitrate: 65.0 MBit/s MCS 6\n"
    "\tinactive time: 120 ms\n";

class Board {
 public:
  Board() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin") {
    sources.proc_root = dir.file("proc");
    sources.sys_root = dir.file("sys");
    sources.disk_path = dir.path();
    sources.cpu_window = std::chrono::milliseconds(1);
    dir.write("bin/.keep", "");
    ::setenv("PATH", dir.file("bin").c_str(), 1);
  }
  ~Board() { ::setenv("PATH", old_path_.c_str(), 1); }
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  std::string proc(const std::string& name, const std::string& content) const {
    return dir.write("proc/" + name, content);
  }
  std::string sys(const std::string& name, const std::string& content) const {
    return dir.write("sys/" + name, content);
  }
  // A stand-in program; its body runs under /bin/sh with only the stand-ins
  // on PATH, so it uses shell built-ins or absolute paths.
  void tool(const std::string& name, const std::string& body) const {
    dir.script("bin/" + name, body);
  }
  // "iw" that answers only "dev wlan0 link", with `output`.
  void iw(const std::string& output) const {
    dir.write("iw-output", output);
    tool("iw",
         "[ \"$*\" = 'dev wlan0 link' ] || { echo \"unexpected arguments: $*\"; exit 2; }\n"
         "while IFS= read -r line; do printf '%s\\n' \"$line\"; done < '" +
             dir.file("iw-output") + "'\n");
  }
  void counters(const std::string& rx, const std::string& tx) const {
    sys("class/net/wlan0/statistics/rx_bytes", rx);
    sys("class/net/wlan0/statistics/tx_bytes", tx);
  }

  TempDir dir;
  TelemetrySources sources;

 private:
  std::string old_path_;
};

}  // namespace trundled::testing
