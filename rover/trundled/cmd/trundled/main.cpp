// trundled: the rover daemon. Parses the options, serves the print and check
// modes, or runs the daemon until it is stopped (and re-executes itself when a
// restart was requested).

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rover/trundled/audio/routing.h"
#include "rover/trundled/base/files.h"
#include "rover/trundled/base/flags.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/config/config.h"
#include "rover/trundled/daemon/run.h"
#include "rover/trundled/media/profiles.h"

extern char** environ;

namespace {

using namespace trundled;

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Replaces the process with a fresh copy of the program file it was started
// from (found at start, so an update that replaced the file meanwhile starts
// the new program), with the same arguments and the current environment.
// Returns only on failure.
int reexec(Result<std::string> self, char** argv, Logger& fatal) {
  if (!self) self = executable_path();
  if (!self) {
    fatal.log(self.error().message());
    return 1;
  }
  execve(self->c_str(), argv, environ);
  fatal.logf("restart trundled: {}", errno_error("exec", *self, errno).message());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("trundled");
  std::string* repo = flags.add_string("repo", "/opt/trundled", "managed repository checkout");
  std::string* configPath =
      flags.add_string("config", "/etc/trundled.json", "path to trundled JSON configuration");
  bool* printDefault = flags.add_bool("print-default-config", false,
                                      "print a complete initial JSON configuration and exit");
  bool* printProfiles = flags.add_bool("print-media-profiles", false,
                                       "read and print media profiles without running commands");
  bool* printAudio = flags.add_bool("print-audio-config", false,
                                    "print generated ALSA configuration without installing it");
  bool* printSchema =
      flags.add_bool("print-config-schema", false, "print the configuration JSON Schema and exit");
  bool* checkOnly = flags.add_bool("check-config", false,
                                   "validate configuration without opening hardware or connecting");
  flags.parse_or_exit(argc, argv);

  // Fatal start-up errors go to standard error without the daemon's prefix.
  auto fatal = Logger::to_stderr();

  if (*printProfiles) {
    auto catalog = LoadMediaProfiles(*repo);
    if (!catalog) {
      fatal->log(catalog.error().message());
      return 1;
    }
    print(json_pretty(CatalogJSON(*catalog)) + "\n");
    return 0;
  }
  if (*printDefault) {
    print(ConfigText(DefaultConfig()) + "\n");
    return 0;
  }
  if (*printSchema) {
    print(ConfigurationSchemaDocument() + "\n");
    return 0;
  }

  auto config = LoadConfig(*configPath);
  if (!config) {
    fatal->logf("load config: {}", config.error().message());
    return 1;
  }
  if (*printAudio) {
    print(AudioConfiguration(config->Audio));
    return 0;
  }
  if (*checkOnly) {
    print("Configuration valid\n");
    return 0;
  }

  Result<std::string> self = executable_path();
  RunEnvironment env;
  if (const char* console = std::getenv("TRUNDLED_CONSOLE"); console != nullptr && *console != 0)
    env.consolePath = console;
  bool restart = false;
  try {
    restart = run(*config, *configPath, *repo, env);
  } catch (...) {
    return 1;  // logged by run, after the robot was stopped
  }
  if (!restart) return 0;
  return reexec(std::move(self), argv, *fatal);
}
