#pragma once
// One run of the daemon: from the loaded configuration until a signal or a
// restart request stops it.

#include <string>

#include "rover/trundled/audio/routing.h"
#include "rover/trundled/config/config.h"
#include "rover/trundled/daemon/hardware.h"
#include "rover/trundled/management/management.h"
#include "rover/trundled/media/supervisor.h"
#include "rover/trundled/platform/console.h"

namespace trundled {

// Places the daemon touches on the host; tests point them elsewhere.
struct RunEnvironment {
  std::string console_path = kConsolePath;
  std::string audio_dir = kAudioConfigDir;
  HardwareOptions hardware;
  ManagementOptions management;
  MediaSupervisorOptions media;
};

// Runs the daemon until SIGINT, SIGTERM or a restart request. Returns true
// when a restart was requested. An exception from below is logged ("fatal:
// ...") and passed on after the hardware has been taken down.
bool run(const Config& config, const std::string& config_path, const std::string& repo,
         const RunEnvironment& env = {});

}  // namespace trundled
