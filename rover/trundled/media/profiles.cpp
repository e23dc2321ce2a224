#include "rover/trundled/media/profiles.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <exception>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "rover/trundled/base/files.h"
#include "rover/trundled/base/text.h"

namespace trundled {

namespace {

// Reserved for the one stored profile of a category: built-in lists may not use it and saving
// forces it, so an id names at most one profile within its category.
constexpr const char* kCustomID = "custom";

// The five keys of a profile, in the order they are written.
struct ProfileField {
  const char* key;
  std::string MediaProfile::*member;
};
constexpr ProfileField kProfileFields[] = {
    {"id", &MediaProfile::id},
    {"name", &MediaProfile::name},
    {"description", &MediaProfile::description},
    {"setup", &MediaProfile::setup},
    {"run", &MediaProfile::run},
};

// ^[a-z0-9][a-z0-9_-]*$
bool is_profile_id(const std::string& id) {
  // Plain comparisons do not depend on the locale and are defined for negative char values, unlike
  // std::islower.
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The empty test comes first because id[0] and begin() + 1 need at least one character. The
  // media supervisor uses the id as a directory name, so a value such as "../x" must fail, here at
  // its first character.
  if (id.empty() || !lower_or_digit(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [&](char c) { return lower_or_digit(c) || c == '_' || c == '-'; });
}

int line_of(const YAML::Node& node) { return node.Mark().line + 1; }

const char* kind_of(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "a scalar";
    default:
      return "nothing";
  }
}

// One profile mapping; a key outside the five, a repeated key or a value that
// is not a plain string is refused.
Result<MediaProfile> decode_profile(const YAML::Node& node) {
  // A bare "-" in a list is a null node and ends here as "cannot decode nothing into a profile
  // mapping".
  if (!node.IsMap())
    return Error(fmt::format("line {}: cannot decode {} into a profile mapping", line_of(node),
                             kind_of(node)));
  MediaProfile profile;
  std::set<std::string> seen;
  for (const auto& entry : node) {
    const YAML::Node& key = entry.first;
    const YAML::Node& value = entry.second;
    if (!key.IsScalar())
      return Error(fmt::format("line {}: profile keys must be strings", line_of(key)));
    const std::string& name = key.Scalar();
    auto field = std::find_if(std::begin(kProfileFields), std::end(kProfileFields),
                              [&](const ProfileField& f) { return name == f.key; });
    if (field == std::end(kProfileFields))
      return Error(fmt::format("line {}: unknown profile key {}", line_of(key), quote(name)));
    // insert() reports false for a name already in the set. Without this a second "run" would
    // silently overwrite the first.
    if (!seen.insert(name).second)
      return Error(fmt::format("line {}: profile key {} repeated", line_of(key), quote(name)));
    // A key without a value, as in "setup:", means empty text. For "name" or "run" that passes
    // here and fails later in validateProfile.
    if (value.IsNull()) {
      (profile.*(field->member)).clear();
    } else if (value.IsScalar()) {
      // The parser passes other bytes through; they could not be shown to
      // the server nor saved again as they are.
      if (!is_valid_utf8(value.Scalar()))
        return Error(fmt::format("line {}: profile key {} must hold UTF-8 text", line_of(value),
                                 quote(name)));
      // Scalar() is the text as written, without type conversion: "name: 720" gives the string
      // "720".
      profile.*(field->member) = value.Scalar();
    } else {
      return Error(fmt::format("line {}: profile key {} must hold a string, not {}", line_of(value),
                               quote(name), kind_of(value)));
    }
  }
  return profile;
}

// A YAML document holding a sequence of profile mappings; an empty document
// holds no profiles.
Result<std::vector<MediaProfile>> decode_profile_list(const std::string& text) {
  // YAML::Load throws on malformed text; the catch below turns that into an error, so callers need
  // to check only the Result.
  try {
    YAML::Node root = YAML::Load(text);
    std::vector<MediaProfile> profiles;
    if (!root.IsDefined() || root.IsNull()) return profiles;
    if (!root.IsSequence())
      return Error(fmt::format("line {}: cannot decode {} into a list of profiles", line_of(root),
                               kind_of(root)));
    for (const auto& item : root) {
      Result<MediaProfile> profile = decode_profile(item);
      // One bad entry refuses the whole list rather than leaving a shorter one.
      if (!profile) return profile.error();
      profiles.push_back(std::move(profile).value());
    }
    return profiles;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

// A YAML document holding one profile mapping; an empty document is an empty
// profile (which then fails the record check).
Result<MediaProfile> decode_single_profile(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    if (!root.IsDefined() || root.IsNull()) return MediaProfile{};
    return decode_profile(root);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

// Double quotes keep values such as "yes", "012" or a command of several lines plain strings when
// read back. The emitter remembers a failure, so one good() test after the last write covers the
// whole mapping.
Result<std::string> encode_profile(const MediaProfile& profile) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const ProfileField& field : kProfileFields)
    out << YAML::Key << field.key << YAML::Value << YAML::DoubleQuoted << profile.*(field.member);
  out << YAML::EndMap;
  if (!out.good()) return Error("encode profile: " + out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

Result<std::vector<MediaProfile>> load_category(const std::string& category,
                                                const std::string& builtin_path,
                                                const std::string& custom_path) {
  Result<std::string> builtin_text = read_file(builtin_path);
  if (!builtin_text) return builtin_text.error();
  Result<std::vector<MediaProfile>> decoded = decode_profile_list(*builtin_text);
  if (!decoded) return Error::wrap(category, decoded.error());

  std::vector<MediaProfile> profiles;
  std::set<std::string> ids;
  for (MediaProfile& profile : *decoded) {
    if (Error err = validate_profile(profile)) return err;
    if (profile.id == kCustomID || !ids.insert(profile.id).second)
      return Error("duplicate/reserved profile " + profile.id);
    profiles.push_back(std::move(profile));
  }

  Result<std::string> custom_text = read_file(custom_path);
  if (!custom_text) {
    if (is_not_found(custom_text.error())) return profiles;
    return custom_text.error();
  }
  Result<MediaProfile> custom = decode_single_profile(*custom_text);
  if (!custom) return custom.error();
  if (Error err = validate_profile(*custom)) return err;
  if (custom->id != kCustomID) return Error("custom profile ID must be custom");
  profiles.push_back(std::move(custom).value());
  return profiles;
}

Json profile_json(const MediaProfile& profile) {
  Json object = Json::object();
  for (const ProfileField& field : kProfileFields) object[field.key] = profile.*(field.member);
  return object;
}

}  // namespace

Error validate_profile(const MediaProfile& profile) {
  if (!is_profile_id(profile.id) || profile.name.empty() || profile.run.empty())
    return Error("profile requires a lowercase identifier, name, and run command");
  return {};
}

Result<MediaCatalog> load_media_profiles(const std::string& repo, const std::string& custom_dir) {
  MediaCatalog catalog;
  for (const std::string& category : kMediaCategories) {
    Result<std::vector<MediaProfile>> profiles =
        load_category(category, repo + "/rover/profiles/" + category + ".yaml",
                      custom_dir + "/" + category + ".yaml");
    if (!profiles) return profiles.error();
    catalog[category] = std::move(profiles).value();
  }
  return catalog;
}

Error save_custom_profile(const std::string& category, MediaProfile profile,
                          const std::string& custom_dir, const UnsyncedDirectory& unsynced) {
  if (std::find(kMediaCategories.begin(), kMediaCategories.end(), category) ==
      kMediaCategories.end())
    return Error("unknown media category");
  profile.id = kCustomID;
  if (Error err = validate_profile(profile)) return err;
  Result<std::string> text = encode_profile(profile);
  if (!text) return text.error();
  if (Error err = make_dirs(custom_dir, 0755)) return err;
  AtomicWrite how;
  how.temp_prefix = ".profile-";
  how.mode = 0600;
  how.on_unsynced_directory = unsynced;
  return replace_file_atomically(custom_dir + "/" + category + ".yaml", *text, how);
}

Json catalog_json(const MediaCatalog& catalog) {
  Json object = Json::object();
  for (const auto& [category, profiles] : catalog) {
    Json list = Json::array();
    for (const MediaProfile& profile : profiles) list.push_back(profile_json(profile));
    object[category] = std::move(list);
  }
  return object;
}

}  // namespace trundled
