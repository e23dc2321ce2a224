#pragma once
// Strict decoding of configuration bytes into a record whose members all
// start at zero: unknown keys, values of the wrong JSON type, integers with a
// fraction or outside 32 bits and malformed durations are errors. No schema
// check and no validation rules run here.

#include <string_view>

#include "rover/trundled/base/error.h"
#include "rover/trundled/config/config.h"

namespace trundled {

// Errors read `json: unknown field "bogus"`,
// `json: cannot decode number 5.0 into integer field "serial.baud"`, or
// "expected one JSON object" when data follows the first value.
Result<Config> decode_config_strict(std::string_view bytes);

}  // namespace trundled
