// Linked into the test programs of a cross build whose tests run under an
// emulator (qemu-arm for armhf), with the linker's --wrap=posix_spawn. The
// tests start the build's own programs (the daemon, the simulators), directly
// or as "$0" of `/bin/sh -c 'exec "$0" ...' program ...`. Where the machine
// runs armhf programs directly (qemu-arm registered with binfmt_misc, as
// scripts/install-deps --armhf does where it can), nothing changes. Where it
// cannot, the kernel would refuse them, so each such armhf program is replaced
// by a small script that runs it through the emulator with the same arguments.

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" int __real_posix_spawn(pid_t* pid, const char* path,
                                  const posix_spawn_file_actions_t* actions,
                                  const posix_spawnattr_t* attr, char* const argv[],
                                  char* const envp[]);

namespace {

bool binfmt_runs_arm() {
  std::ifstream entry("/proc/sys/fs/binfmt_misc/qemu-arm");
  std::string state;
  return std::getline(entry, state) && state == "enabled";
}

// A 32-bit little-endian ELF file for ARM (e_machine 40).
bool is_arm_elf(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 20> head{};
  if (!in.read(head.data(), head.size())) return false;
  return std::memcmp(head.data(), "\177ELF", 4) == 0 && head[4] == 1 && head[5] == 1 &&
         head[18] == 40 && head[19] == 0;
}

// The script that runs `program` through the emulator, made once per program
// in a directory of this test process, removed when it ends.
class EmulatedPrograms {
 public:
  ~EmulatedPrograms() {
    for (const auto& [program, script] : scripts_) ::unlink(script.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  const std::string& script_for(const std::string& program) {
    std::lock_guard lock(mu_);
    auto found = scripts_.find(program);
    if (found != scripts_.end()) return found->second;
    if (dir_.empty()) {
      char tmpl[] = "/tmp/trundled-emulated-XXXXXX";
      if (::mkdtemp(tmpl) == nullptr) std::abort();
      dir_ = tmpl;
    }
    std::string script = dir_ + "/" + std::to_string(scripts_.size());
    std::ofstream(script) << "#!/bin/sh\nexec '" TRUNDLED_TEST_EMULATOR "' '" << program
                          << "' \"$@\"\n";
    ::chmod(script.c_str(), 0755);
    return scripts_.emplace(program, script).first->second;
  }

 private:
  std::mutex mu_;
  std::string dir_;
  std::map<std::string, std::string> scripts_;
};

}  // namespace

extern "C" int __wrap_posix_spawn(pid_t* pid, const char* path,
                                  const posix_spawn_file_actions_t* actions,
                                  const posix_spawnattr_t* attr, char* const argv[],
                                  char* const envp[]) {
  static const bool direct = binfmt_runs_arm();
  if (direct) return __real_posix_spawn(pid, path, actions, attr, argv, envp);
  static EmulatedPrograms emulated;
  std::vector<char*> args(argv, argv + 1);
  for (char* const* a = argv + 1; *a != nullptr; ++a) args.push_back(*a);
  args.push_back(nullptr);
  const char* run = path;
  if (is_arm_elf(path)) {
    run = emulated.script_for(path).c_str();
  } else if (args.size() > 4 && std::strcmp(args[1], "-c") == 0 && is_arm_elf(args[3])) {
    args[3] = const_cast<char*>(emulated.script_for(args[3]).c_str());
  }
  return __real_posix_spawn(pid, run, actions, attr, args.data(), envp);
}
