#pragma once
// Stand-ins for the board's firmware tool (vcgencmd) and the Wi-Fi link
// report (iw), for runs on machines that have neither: each answers as a
// healthy board with an associated station does.

#include <string>

#include "tests/support/support.h"

namespace trundled::testing {

// Writes "vcgencmd" and "iw" into <dir>/board-tools and returns that directory,
// to be put first on a search path.
inline std::string write_board_tools(const TempDir& dir) {
  dir.script("board-tools/vcgencmd",
             "case \"$1\" in\n"
             "  measure_volts) echo 'volt=1.2000V' ;;\n"
             "  get_throttled) echo 'throttled=0x0' ;;\n"
             "  measure_temp) echo \"temp=48.3'C\" ;;\n"
             "  *) echo \"unknown command $1\" >&2; exit 1 ;;\n"
             "esac\n");
  dir.script("board-tools/iw",
             "echo 'Connected to 00:11:22:33:44:55 (on wlan0)'\n"
             "printf '\\tSSID: RoverNet\\n\\tfreq: 2437\\n\\tsignal: -48 dBm\\n'\n"
             "printf '\\trx bitrate: 72.2 MBit/s\\n\\ttx bitrate: 65.0 MBit/s\\n'\n");
  return dir.file("board-tools");
}

}  // namespace trundled::testing
