#pragma once
// Media profiles: named pairs of shell commands (an optional setup and a
// long-running run command) per media category, from YAML files.

#include <map>
#include <string>
#include <vector>

#include "rover/trundled/base/error.h"
#include "rover/trundled/base/files.h"
#include "rover/trundled/base/json.h"

namespace trundled {

// The categories in their fixed order.
inline const std::vector<std::string> kMediaCategories = {"video", "audioCapture", "audioPlayback"};
inline constexpr const char* kCustomProfileDir = "/etc/trundled/profiles";

struct MediaProfile {
  std::string id;
  std::string name;
  std::string description;
  std::string setup;
  std::string run;

  friend bool operator==(const MediaProfile&, const MediaProfile&) = default;
};

// Category -> profiles, built-in first in file order, then the custom one.
using MediaCatalog = std::map<std::string, std::vector<MediaProfile>>;

Error validate_profile(const MediaProfile& profile);

// Reads <repo>/rover/profiles/<category>.yaml and <custom_dir>/<category>.yaml.
Result<MediaCatalog> load_media_profiles(const std::string& repo,
                                         const std::string& custom_dir = kCustomProfileDir);

// Stores the custom profile of one category (id forced to "custom") and
// forces it to storage, as save_config does.
Error save_custom_profile(const std::string& category, MediaProfile profile,
                          const std::string& custom_dir = kCustomProfileDir,
                          const UnsyncedDirectory& unsynced = {});

// {"audioCapture":[...],"audioPlayback":[...],"video":[...]}, every profile
// with its five keys.
Json catalog_json(const MediaCatalog& catalog);

}  // namespace trundled
