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
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Setup;
  std::string Run;

  friend bool operator==(const MediaProfile&, const MediaProfile&) = default;
};

// Category -> profiles, built-in first in file order, then the custom one.
using MediaCatalog = std::map<std::string, std::vector<MediaProfile>>;

Error validateProfile(const MediaProfile& profile);

// Reads <repo>/rover/profiles/<category>.yaml and <customDir>/<category>.yaml.
Result<MediaCatalog> LoadMediaProfiles(const std::string& repo,
                                       const std::string& customDir = kCustomProfileDir);

// Stores the custom profile of one category (id forced to "custom") and
// forces it to storage, as SaveConfig does.
Error SaveCustomProfile(const std::string& category, MediaProfile profile,
                        const std::string& customDir = kCustomProfileDir,
                        const UnsyncedDirectory& unsynced = {});

// {"audioCapture":[...],"audioPlayback":[...],"video":[...]}, every profile
// with its five keys.
Json CatalogJSON(const MediaCatalog& catalog);

}  // namespace trundled
