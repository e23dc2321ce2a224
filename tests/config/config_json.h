#pragma once
// Configuration documents for the tests: the defaults as JSON, changed at a
// few places.

#include <functional>
#include <string>

#include "rover/trundled/base/json.h"
#include "rover/trundled/config/config.h"

namespace trundled::testing {

using JsonEdit = std::function<void(Json&)>;

// The default configuration's JSON form after `edit`, as file text.
inline std::string edited_config(const JsonEdit& edit) {
  Json doc = to_json(default_config());
  if (edit) edit(doc);
  return json_pretty(doc);
}

// Sets one member, addressed by a JSON pointer.
inline JsonEdit set(const std::string& pointer, Json value) {
  return [=](Json& doc) { doc[Json::json_pointer(pointer)] = value; };
}

// Removes one member, addressed by a JSON pointer.
inline JsonEdit drop(const std::string& pointer) {
  return [=](Json& doc) {
    Json::json_pointer p(pointer);
    doc[p.parent_pointer()].erase(p.back());
  };
}

// Applies several edits in order.
inline JsonEdit all(std::initializer_list<JsonEdit> edits) {
  std::vector<JsonEdit> list(edits);
  return [list](Json& doc) {
    for (const JsonEdit& e : list) e(doc);
  };
}

}  // namespace trundled::testing
