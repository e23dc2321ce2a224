#pragma once
// URL parsing with the usual rules of web clients: scheme, optional
// user-info, host (with optional port, IPv6 literals in brackets), path,
// query and fragment.

#include <string>
#include <string_view>

#include "rover/trundled/base/error.h"

namespace trundled {

struct Url {
  std::string scheme;        // lower-cased
  std::string userinfo;      // "user:pass" without '@'; never log it
  std::string host;          // as written, with port and brackets ("[::1]:8080")
  std::string hostname;      // without port and brackets ("::1")
  std::string port;          // "" when absent
  std::string opaque;        // the rest after "scheme:" when no '/' follows ("mailto:x" -> "x")
  std::string path;          // unescaped
  std::string raw_path;      // the path as written (still escaped)
  std::string raw_query;     // after '?', "" when absent
  bool has_query = false;    // a '?' was present (even with nothing after it)
  std::string fragment;      // unescaped
  std::string raw_fragment;  // as written
  bool has_fragment = false;

  // The URL without user-info, safe for logs.
  std::string redacted() const;
};

// Errors read `parse "<url>": <reason>`.
Result<Url> parse_url(std::string_view text);

// Percent-encodes one path segment: letters, digits, "-_.~" and "$&+:=@"
// stay, every other byte becomes %XX (upper-case hex).
std::string escape_path_segment(std::string_view segment);

}  // namespace trundled
