#pragma once
// Whole-file reads and the one way we replace files that must never be
// half-written: temp file in the same directory, write, fsync, rename, and the
// temp file removed on every failure path.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "rover/trundled/base/error.h"

namespace trundled {

// Errors read "open <path>: no such file or directory".
Result<std::string> read_file(const std::string& path);

// True when the error of read_file was "the file does not exist".
bool is_not_found(const Error& error);

struct AtomicWrite {
  std::string temp_prefix;     // e.g. ".trundled-config-"; a random run of digits follows
  mode_t mode = 0600;          // mode of the new file
  std::string rename_context;  // when set, a rename failure reads "<context>: <cause>"
};

// Replaces `path` with `data` in one step. On failure the old file is left
// byte-identical and no temporary file remains.
Error replace_file_atomically(const std::string& path, std::string_view data,
                              const AtomicWrite& how);

// mkdir -p with the given mode for the directories it creates.
Error make_dirs(const std::string& path, mode_t mode);

// The running program's file, from /proc/self/exe. Still the program's path
// after an update replaced the file while the program ran.
Result<std::string> executable_path();

// The path in a /proc/<pid>/exe link: without the " (deleted)" the kernel adds
// when the file was removed or replaced, unless a file of that full name exists.
std::string live_program_path(std::string link);

}  // namespace trundled
