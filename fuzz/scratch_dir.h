#pragma once
// A directory in memory for the files of one fuzzing run, removed when the run
// ends: files rewritten on a disk would wait for it at every input.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// Makes the program's scratch directory; call it once per program.
inline std::string make_scratch_dir(const std::string& name) {
  static std::string made;
  made = "/dev/shm/fuzz-" + name + "-XXXXXX";
  if (mkdtemp(made.data()) == nullptr) __builtin_trap();
  std::atexit([] { std::filesystem::remove_all(made); });
  return made;
}
