// Arbitrary bytes as a management command: decoded, and when it decodes,
// decided by a fresh management client whose configuration file and custom
// profiles live in a scratch directory (reboot and update name stand-ins that
// are never started: the follow-up actions are not run). Whatever comes in,
// the acknowledgement serialises, an accepted configuration is one the daemon
// loads again, and nothing is written outside the scratch directory's two
// expected places.

#include <dirent.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/scratch_dir.h"
#include "rover/trundled/base/files.h"
#include "rover/trundled/management/management.h"

namespace {

std::string scratch() {
  static const std::string kDir = make_scratch_dir("management");
  return kDir;
}

std::set<std::string> entries(const std::string& path) {
  std::set<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

}  // namespace

extern "C" int llvm_fuzzer_test_one_input(const uint8_t* data, std::size_t size) {
  using namespace trundled;
  auto command =
      decode_management_command(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!command) return 0;

  const std::string dir = scratch();
  const std::string config_path = dir + "/trundled.json";
  ::unlink(config_path.c_str());
  ManagementOptions options;
  options.custom_profile_dir = dir + "/profiles";
  options.update_status_path = dir + "/update-status.json";
  options.reboot_command = {"/bin/true", "reboot"};
  options.update_command = {"/bin/true"};
  Config config = default_config();
  config.server_url = "ws://127.0.0.1:1/rover";
  ManagementClient client(
      config, config_path, nullptr, nullptr, [] {}, options);

  ManagementClient::Outcome outcome = client.execute({}, *command);
  (void)management_ack(command->id, outcome.error).dump();

  if (!outcome.error && command->type == "config.set" && !load_config(config_path))
    __builtin_trap();
  for (const std::string& name : entries(dir))
    if (name != "trundled.json" && name != "profiles") __builtin_trap();
  for (const std::string& name : entries(dir + "/profiles"))
    if (name != "video.yaml" && name != "audioCapture.yaml" && name != "audioPlayback.yaml")
      __builtin_trap();
  return 0;
}
