#pragma once
// A compiled draft-07 JSON Schema and the validation of documents against it,
// with readable error texts. The validator library stays inside
// schema_validator.cpp: it is slow to compile.

#include <memory>
#include <string>

#include "rover/trundled/base/error.h"
#include "rover/trundled/base/json.h"

namespace trundled {

class SchemaValidator {
 public:
  // Compiles `schema`; `resource` names it in error texts
  // ("urn:trundled:configuration").
  static Result<std::shared_ptr<const SchemaValidator>> compile(const Json& schema,
                                                                std::string resource);
  ~SchemaValidator();

  // Error() when `value` conforms. Otherwise the text reads
  //   jsonschema validation failed with "<resource>#"
  //   - at '<json pointer>': <reason>
  // with one line per failure.
  Error validate(const Json& value) const;

 private:
  struct Impl;
  explicit SchemaValidator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace trundled
