/*
 * Wraps the valijson library so that a schema is compiled once and documents can then be checked
 * against it with readable errors. Both schema and document are first copied by to_plain into the
 * JSON type that the library reads. When validation fails, each library error has its location
 * turned into tokens, which serve to look up the offending value and its subschema for the wording
 * and to print a JSON pointer. The wording depends on the opening words of the library's messages,
 * so a library update can change the error texts.
 */
#include "rover/trundled/config/schema_validator.h"

// This must come before the valijson headers. It makes the library throw on an error, and the
// catch blocks in compile and validate rely on that to return an Error.
#define VALIJSON_USE_EXCEPTIONS 1

// g++ 12 reports a false "maybe uninitialized" inside <regex> (which the
// validator library uses) when optimising with sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

// At -O3, g++ 12 reports false -Wstringop-overflow and -Wrestrict warnings on
// the std::string copies that valijson's JSON pointer code inlines (GCC bugs
// 105329 and 105651): silenced for the library's headers only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace trundled {
namespace {

// The validator never looks deeper than the schema describes; copying stops
// well below any depth that could exhaust the stack on hostile input.
constexpr int kMaxCopyDepth = 32;

// The validator library reads plain nlohmann::json. Numbers with a zero
// fraction become integers on the way, since draft-07 counts 5.0 as an
// integer and the library would not.
nlohmann::json to_plain(const Json& v, int depth) {
  // The kinds are copied one by one because Json and nlohmann::json are handled here as separate
  // types.
  switch (v.type()) {
    case Json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      // Beyond the depth limit the key is kept and its value becomes null, so an unknown name can
      // still be noticed.
      for (const auto& [key, member] : v.items())
        out[key] = depth < kMaxCopyDepth ? to_plain(member, depth + 1) : nlohmann::json();
      return out;
    }
    case Json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Json& item : v)
        out.push_back(depth < kMaxCopyDepth ? to_plain(item, depth + 1) : nlohmann::json());
      return out;
    }
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // The bounds are -2^63, which fits int64_t, and 2^63, which does not, hence >= on one side
      // and < on the other. Without them the cast would be undefined for a value such as 1e300.
      // Thus 5.0 becomes 5, while 5.5 stays a double.
      if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
          d < 9223372036854775808.0)
        return static_cast<int64_t>(d);
      return d;
    }
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>();
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>();
    default:
      return nullptr;
  }
}

// One step of a location: "<root>" is dropped, "[key]" becomes "key".
std::vector<std::string> location_tokens(const std::vector<std::string>& context) {
  std::vector<std::string> tokens;
  for (const std::string& part : context) {
    // The parts "<root>", "[media]", "[rtspPort]" give the tokens "media" and "rtspPort". The size
    // test keeps front() and back() off an empty string.
    if (part.size() >= 2 && part.front() == '[' && part.back() == ']')
      tokens.push_back(part.substr(1, part.size() - 2));
  }
  return tokens;
}

// Tokens "media" and "rtspPort" give "/media/rtspPort"; no tokens give an empty string, which as a
// JSON pointer means the whole document.
std::string json_pointer(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& t : tokens) {
    out += '/';
    for (char c : t) {
      // Escaping goes character by character, so the '~' written for a '/' is not escaped a second
      // time: "a/b" becomes "a~1b".
      if (c == '~')
        out += "~0";
      else if (c == '/')
        out += "~1";
      else
        out += c;
    }
  }
  return out;
}

// The value at a location, or nullptr.
const Json* value_at(const Json& root, const std::vector<std::string>& tokens) {
  // The result points into root and is valid only as long as root is alive and unchanged.
  const Json* node = &root;
  for (const std::string& t : tokens) {
    if (node->is_object()) {
      auto it = node->find(t);
      if (it == node->end()) return nullptr;
      node = &*it;
    } else if (node->is_array()) {
      size_t index = 0;
      for (char c : t) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<size_t>(c - '0');
      }
      // An empty token would otherwise pass as index 0, because the digit loop never runs for it.
      if (t.empty() || index >= node->size()) return nullptr;
      node = &(*node)[index];
    } else {
      return nullptr;
    }
  }
  return node;
}

// The subschema describing a location (only "properties" are generated).
const Json* schema_at(const Json& schema, const std::vector<std::string>& tokens) {
  const Json* node = &schema;
  for (const std::string& t : tokens) {
    auto props = node->find("properties");
    // A location that leads through an array or an unknown key has no entry here; callers must be
    // ready for nullptr.
    if (props == node->end() || !props->is_object()) return nullptr;
    auto it = props->find(t);
    if (it == props->end()) return nullptr;
    node = &*it;
  }
  return node;
}

std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    // Integers, unsigned numbers and floats all end here, so 5.5 given for an integer reads "got
    // number, want integer".
    default:
      return "number";
  }
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr shortens its count to what is there, so a text shorter than the prefix compares
  // unequal.
  return text.substr(0, prefix.size()) == prefix;
}

// The quoted name between the first pair of single quotes.
std::string quoted_name(const std::string& description) {
  const size_t open = description.find('\'');
  // The search for the closing quote runs from the end, so a name that itself contains a quote is
  // kept whole.
  const size_t close = description.rfind('\'');
  // With no quote, or just one, the whole description is returned in place of a name.
  if (open == std::string::npos || close <= open) return description;
  return description.substr(open + 1, close - open - 1);
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += "'" + n + "'";
  }
  return out;
}

// Counts the bytes that do not continue a character (those not of the form 10xxxxxx), so the two
// bytes C3 A9 of "é" count as 1.
size_t utf8_length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// An entry uses either reason or missing: a list that is not empty marks a grouped entry, whose
// text is built only at the end of validate.
struct Failure {
  std::vector<std::string> tokens;
  std::string reason;
  std::vector<std::string> missing;  // grouped "missing property" failures
};

}  // namespace

// Keeps the schema twice: compiled for the library, and as Json so that reason() can quote its
// limits.
struct SchemaValidator::Impl {
  Json document;
  std::string resource;
  valijson::Schema schema;

  // A readable reason for one failure of the library, or "" for the summary
  // lines that only repeat a failure further down.
  std::string reason(const std::vector<std::string>& tokens, const std::string& description,
                     const Json& value) const {
    if (starts_with(description, "Failed to validate against schema associated with property") ||
        starts_with(description, "Failed to validate against additional properties schema"))
      return "";
    // The lookup uses the caller's value and not the plain copy, so a number is quoted as it was
    // before to_plain changed it.
    const Json* here = value_at(value, tokens);
    const Json* sub = schema_at(document, tokens);
    if (starts_with(description, "Object contains a property that could not be validated")) {
      // Lists all unknown keys of the object in one reason, such as "additional properties 'a',
      // 'b' not allowed".
      std::vector<std::string> extra;
      if (here && here->is_object() && sub) {
        const Json* props = nullptr;
        if (auto it = sub->find("properties"); it != sub->end()) props = &*it;
        for (const auto& [key, member] : here->items())
          if (!props || !props->contains(key)) extra.push_back(key);
      }
      // If the location did not resolve or no unknown key was found, the name in the library's
      // message is used.
      if (extra.empty()) extra.push_back(quoted_name(description));
      return "additional properties " + quoted_list(extra) + " not allowed";
    }
    if (starts_with(description, "Value type not permitted") && here && sub &&
        sub->contains("type"))
      return "got " + type_name(*here) + ", want " + sub->at("type").get<std::string>();
    // For a port of 70000 this gives "must be <= 65535 but found 70000".
    if (starts_with(description, "Expected number less than") && here && sub &&
        sub->contains("maximum"))
      return "must be <= " + sub->at("maximum").dump() + " but found " + here->dump();
    if (starts_with(description, "Expected number greater than") && here && sub &&
        sub->contains("minimum"))
      return "must be >= " + sub->at("minimum").dump() + " but found " + here->dump();
    if (starts_with(description, "String should be no fewer than") && here && here->is_string() &&
        sub && sub->contains("minLength"))
      return "length must be >= " + sub->at("minLength").dump() + " but found " +
             std::to_string(utf8_length(here->get<std::string>()));
    // Anything not recognised above keeps the library's own words, so that no failure is lost.
    return description;
  }
};

SchemaValidator::SchemaValidator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
SchemaValidator::~SchemaValidator() = default;

Result<std::shared_ptr<const SchemaValidator>> SchemaValidator::compile(const Json& schema,
                                                                        std::string resource) {
  auto impl = std::make_unique<Impl>();
  impl->document = schema;
  impl->resource = std::move(resource);
  try {
    const nlohmann::json plain = to_plain(schema, 0);
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    valijson::adapters::NlohmannJsonAdapter adapter(plain);
    parser.populateSchema(adapter, impl->schema);
  } catch (const std::exception& e) {
    return Error("compile schema \"" + impl->resource + "\": " + e.what());
  }
  // The constructor is private, which rules out make_shared; compile is the one place that creates
  // a validator.
  return std::shared_ptr<const SchemaValidator>(new SchemaValidator(std::move(impl)));
}

Error SchemaValidator::validate(const Json& value) const {
  const nlohmann::json plain = to_plain(value, 0);
  valijson::ValidationResults results;
  try {
    // With strong types the library does not convert between types, so the text "5" is not taken
    // for a number.
    valijson::Validator validator(valijson::Validator::kStrongTypes);
    valijson::adapters::NlohmannJsonAdapter adapter(plain);
    if (validator.validate(impl_->schema, adapter, &results)) return Error();
  } catch (const std::exception& e) {
    return Error("jsonschema validation failed with \"" + impl_->resource + "#\": " + e.what());
  }

  std::vector<Failure> failures;
  valijson::ValidationResults::Error e;
  while (results.popError(e)) {
    std::vector<std::string> tokens = location_tokens(e.context);
    if (starts_with(e.description, "Missing required property")) {
      // Only grouped entries are matched; another failure at the same location must keep its own
      // line. Two absent keys of one object thus share the line "missing properties 'a', 'b'".
      auto same = std::find_if(failures.begin(), failures.end(), [&](const Failure& f) {
        return !f.missing.empty() && f.tokens == tokens;
      });
      if (same == failures.end()) same = failures.insert(failures.end(), Failure{tokens, "", {}});
      same->missing.push_back(quoted_name(e.description));
      continue;
    }
    std::string reason = impl_->reason(tokens, e.description, value);
    // An empty reason marks a summary line, which is dropped.
    if (!reason.empty()) failures.push_back(Failure{std::move(tokens), std::move(reason), {}});
  }

  std::string text = "jsonschema validation failed with \"" + impl_->resource + "#\"";
  for (const Failure& f : failures) {
    std::string reason = f.reason;
    if (!f.missing.empty())
      reason = (f.missing.size() == 1 ? "missing property " : "missing properties ") +
               quoted_list(f.missing);
    text += "\n- at '" + json_pointer(f.tokens) + "': " + reason;
  }
  return Error(text);
}

}  // namespace trundled
