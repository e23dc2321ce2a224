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
  std::string* config_path =
      flags.add_string("config", "/etc/trundled.json", "path to trundled JSON configuration");
  bool* print_default = flags.add_bool("print-default-config", false,
                                       "print a complete initial JSON configuration and exit");
  bool* print_profiles = flags.add_bool("print-media-profiles", false,
                                        "read and print media profiles without running commands");
  bool* print_audio = flags.add_bool("print-audio-config", false,
                                     "print generated ALSA configuration without installing it");
  bool* print_schema =
      flags.add_bool("print-config-schema", false, "print the configuration JSON Schema and exit");
  bool* check_only = flags.add_bool(
      "check-config", false, "validate configuration without opening hardware or connecting");
  flags.parse_or_exit(argc, argv);

  // Fatal start-up errors go to standard error without the daemon's prefix.
  auto fatal = Logger::to_stderr();

  if (*print_profiles) {
    auto catalog = load_media_profiles(*repo);
    if (!catalog) {
      fatal->log(catalog.error().message());
      return 1;
    }
    print(json_pretty(catalog_json(*catalog)) + "\n");
    return 0;
  }
  if (*print_default) {
    print(config_text(default_config()) + "\n");
    return 0;
  }
  if (*print_schema) {
    print(configuration_schema_document() + "\n");
    return 0;
  }

  auto config = load_config(*config_path);
  if (!config) {
    fatal->logf("load config: {}", config.error().message());
    return 1;
  }
  if (*print_audio) {
    print(audio_configuration(config->audio));
    return 0;
  }
  if (*check_only) {
    print("Configuration valid\n");
    return 0;
  }

  Result<std::string> self = executable_path();
  RunEnvironment env;
  if (const char* console = std::getenv("TRUNDLED_CONSOLE"); console != nullptr && *console != 0)
    env.console_path = console;
  bool restart = false;
  try {
    restart = run(*config, *config_path, *repo, env);
  } catch (...) {
    return 1;  // logged by run, after the robot was stopped
  }
  if (!restart) return 0;
  return reexec(std::move(self), argv, *fatal);
}
