#pragma once
// Standard base64 (RFC 4648 alphabet with '=' padding).

#include <string>
#include <string_view>

#include "rover/trundled/base/error.h"

namespace trundled {

std::string base64_encode(std::string_view bytes);
// Strict decoding; errors read "illegal base64 data at input byte N".
Result<std::string> base64_decode(std::string_view text);

}  // namespace trundled
