// The configuration JSON Schema, generated from the model on first use and
// compiled once for the life of the process.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "rover/trundled/config/config.h"
#include "rover/trundled/config/model.h"
#include "rover/trundled/config/schema_validator.h"

namespace trundled {
namespace {

constexpr const char* kSchemaResource = "urn:trundled:configuration";

struct ConfigurationSchema {
  std::string document;
  std::shared_ptr<const SchemaValidator> validator;
};

ConfigurationSchema generate_schema() {
  Json body = config_model::record_schema(config_model::model_of<Config>());
  Json root = Json::object();
  root["$schema"] = "http://json-schema.org/draft-07/schema#";
  for (auto& [key, value] : body.items()) root[key] = std::move(value);
  root["title"] = "Rover configuration";

  ConfigurationSchema schema;
  schema.document = json_compact(root);
  // Compile what other parties receive: the text, read back.
  Result<Json> parsed = json_parse(schema.document);
  Result<std::shared_ptr<const SchemaValidator>> compiled =
      parsed ? SchemaValidator::compile(*parsed, kSchemaResource)
             : Result<std::shared_ptr<const SchemaValidator>>(parsed.error());
  if (!compiled) {
    // The schema depends on the model alone; failing here is a programming
    // error that no configuration could work around.
    std::fprintf(stderr, "configuration schema: %s\n", compiled.error().message().c_str());
    std::abort();
  }
  schema.validator = *compiled;
  return schema;
}

// Generated once; concurrent first users wait for the single generation.
const ConfigurationSchema& configuration_schema() {
  static const ConfigurationSchema kSchema = generate_schema();
  return kSchema;
}

}  // namespace

const std::string& configuration_schema_document() { return configuration_schema().document; }

Error validate_configuration_schema(std::string_view bytes) {
  Result<Json> value = json_parse(bytes);
  if (!value) return value.error();
  return configuration_schema().validator->validate(*value);
}

}  // namespace trundled
