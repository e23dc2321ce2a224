#pragma once
// Whole-file reads and the one way we replace files that must never be
// half-written: temp file in the same directory, write, fsync, rename, fsync
// of the directory, and the temp file removed on every failure path.

#include <sys/types.h>

#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "rover/trundled/base/error.h"

namespace trundled {

// Errors read "open <path>: no such file or directory". A file of more than
// `limit` bytes is not taken ("read <path>: file too large").
Result<std::string> read_file(const std::string& path,
                              std::size_t limit = std::numeric_limits<std::size_t>::max());

// True when the error of read_file was "the file does not exist".
bool is_not_found(const Error& error);
// True when the error of read_file was "more than the limit".
bool is_too_large(const Error& error);

// Told of a save whose file is in place but whose directory could not be
// forced to storage (a power cut could still bring the old file back).
using UnsyncedDirectory = std::function<void(const Error&)>;

struct AtomicWrite {
  std::string temp_prefix;     // e.g. ".trundled-config-"; a random run of digits follows
  mode_t mode = 0600;          // mode of the new file
  std::string rename_context;  // when set, a rename failure reads "<context>: <cause>"
  UnsyncedDirectory on_unsynced_directory;
  // Removes, before the save, temporary files of `temp_prefix` that a save
  // cut short left behind (its process killed between creating and renaming
  // one). Only for a file that one writer saves at a time.
  bool remove_leftovers = false;
};

// Replaces `path` with `data` in one step and forces the file and then its
// directory to storage, so that a save survives a power cut once this
// returns. On failure the old file is left byte-identical and no temporary
// file remains; a failed sync of the directory after the rename is not a
// failure (the file is in place) and goes to how.on_unsynced_directory.
Error replace_file_atomically(const std::string& path, std::string_view data,
                              const AtomicWrite& how);

// mkdir -p with the given mode for the directories it creates. The parent of
// each directory it creates is forced to storage, so that the new entry is
// not lost in a power cut; a failure of that sync is the error.
Error make_dirs(const std::string& path, mode_t mode);

// Every fsync of the two functions above goes through this function, so that
// tests can see what was forced to storage and make it fail. Returns the
// function it replaces; the default is ::fsync.
using SyncFunction = int (*)(int fd);
SyncFunction replace_sync_function(SyncFunction sync);

// The running program's file, from /proc/self/exe. Still the program's path
// after an update replaced the file while the program ran.
Result<std::string> executable_path();

// The path in a /proc/<pid>/exe link: without the " (deleted)" the kernel adds
// when the file was removed or replaced, unless a file of that full name exists.
std::string live_program_path(std::string link);

}  // namespace trundled
