// Reading, checking and writing the configuration file.

#include "rover/trundled/base/files.h"
#include "rover/trundled/config/config.h"
#include "rover/trundled/config/strict_decode.h"
#include "rover/trundled/config/validation.h"

namespace trundled {

// The order matters: the schema check sees the raw bytes first, then decoding builds the record,
// and the rules run on the finished record. An Error tests true on failure, a Result on success,
// hence the opposite conditions.
Result<Config> decode_config(std::string_view bytes) {
  if (Error e = validate_configuration_schema(bytes)) return e;
  Result<Config> config = decode_config_strict(bytes);
  if (!config) return config.error();
  if (Error e = validate_config(*config)) return e;
  return config;
}

Result<Config> load_config(const std::string& path) {
  Result<std::string> bytes = read_file(path);
  if (!bytes) return bytes.error();
  return decode_config(*bytes);
}

// Nothing is validated before writing, so callers must pass a record that would load again.
// Derived URLs are not saved; loading computes them anew.
Error save_config(const std::string& path, const Config& config,
                  const UnsyncedDirectory& unsynced) {
  return replace_file_atomically(path, config_text(config) + "\n",
                                 AtomicWrite{.temp_prefix = ".trundled-config-",
                                             .mode = 0600,
                                             .rename_context = "replace configuration",
                                             .on_unsynced_directory = unsynced,
                                             .remove_leftovers = true});
}

}  // namespace trundled
