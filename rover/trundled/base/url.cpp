/*
 * Splits a URL text into the fields of Url and builds URL text for output. parse_url cuts off the
 * fragment and hands the rest to parse_without_fragment, which peels off scheme and query, sends
 * an authority through parse_authority to parse_host, and keeps what remains as the path. These
 * steps fill one Url passed by reference. Percent escapes are decoded only after the text around
 * them has been split, so an escaped delimiter cannot move a boundary. The first failing step ends
 * the parse, and parse_url puts the quoted text in front of its reason.
 */
#include "rover/trundled/base/url.h"

#include "rover/trundled/base/text.h"

namespace trundled {

namespace {

// Only kHost changes what unescape accepts; the other three parts decode alike.
enum class Part { kPath, kHost, kUserinfo, kFragment };

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked the character with is_hex: anything that is not 0-9 or a-f is
// computed as an upper-case digit.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters a host name may hold as they are.
bool host_char_ok(char c) {
  static constexpr std::string_view kAllowed = "-_.~!$&'()*+,;=:[]<>\"";
  return is_alnum(c) || kAllowed.find(c) != std::string_view::npos;
}

// Percent-decoding of one part. The errors are the reasons of a parse error.
Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // The length test comes first, so the two digits are read only when they exist: "%4" at the
      // end of the text fails here.
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
        return Error("invalid URL escape " + quote(s.substr(i, 3)));
      }
      // In a host only escapes of bytes >= 0x80 and "%25" make sense.
      if (part == Part::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Error("invalid URL escape " + quote(s.substr(i, 3)));
      }
      // "%41" gives 4 << 4 | 1 = 0x41, the letter 'A'. A '+' is not an escape here and stays a
      // '+'.
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
      continue;
    }
    // The cast matters where char is signed: without it, bytes from 0x80 up would be negative and
    // be refused instead of passing through.
    if (part == Part::kHost && static_cast<unsigned char>(c) < 0x80 && !host_char_ok(c)) {
      return Error("invalid character " + quote(std::string_view(&s[i], 1)) + " in host name");
    }
    out += c;
  }
  return out;
}

// Takes the text from the colon on: "", ":" and ":8080" pass, "8080" and ":80a" fail.
bool valid_optional_port(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool valid_userinfo(std::string_view s) {
  // '%' is allowed because this check runs before decoding; unescape judges the escapes
  // afterwards.
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (char c : s) {
    if (!is_alnum(c) && kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Fills host, port and hostname. An empty Error means success, here and in the other parse
// functions.
Error parse_host(std::string_view host, Url& url) {
  // A bracketed literal has colons of its own, so only what follows the last ']' is checked as a
  // port.
  if (!host.empty() && host[0] == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    const auto port = host.substr(close + 1);
    if (!valid_optional_port(port)) return Error("invalid port " + quote(port) + " after host");
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const auto port = host.substr(colon);
    if (!valid_optional_port(port)) return Error("invalid port " + quote(port) + " after host");
  }
  auto unescaped = unescape(host, Part::kHost);
  if (!unescaped) return unescaped.error();
  url.host = std::move(*unescaped);

  // The port is split off after decoding, which is sound because unescape refuses host escapes
  // below 0x80 other than "%25", so none can produce a ':' or a bracket. The view points into
  // url.host, which must not change while it is in use.
  std::string_view name = url.host;
  // "[::1]:8080" gives port "8080" and leaves "[::1]". In "[::1]" the last colon starts ":1]",
  // which is no valid port, so the name stays whole.
  if (const auto colon = name.rfind(':');
      colon != std::string_view::npos && valid_optional_port(name.substr(colon))) {
    url.port = std::string(name.substr(colon + 1));
    name = name.substr(0, colon);
  }
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  url.hostname = std::string(name);
  return {};
}

Error parse_authority(std::string_view authority, Url& url) {
  // The last '@' ends the user-info, so "a@b@host" has the user "a@b" and the host "host".
  const auto at = authority.rfind('@');
  if (Error e =
          parse_host(at == std::string_view::npos ? authority : authority.substr(at + 1), url))
    return e;
  if (at == std::string_view::npos) return {};
  const auto info = authority.substr(0, at);
  if (!valid_userinfo(info)) return Error("net/url: invalid userinfo");
  // Unescape user and password separately so that an escaped ':' stays in place.
  const auto colon = info.find(':');
  // The first colon separates the two: "u:p:q" is user "u" with password "p:q". Without a colon,
  // substr takes the whole text as the user.
  auto user = unescape(info.substr(0, colon), Part::kUserinfo);
  if (!user) return user.error();
  url.userinfo = std::move(*user);
  if (colon != std::string_view::npos) {
    auto pass = unescape(info.substr(colon + 1), Part::kUserinfo);
    if (!pass) return pass.error();
    url.userinfo += ':' + *pass;
  }
  return {};
}

// Splits "scheme:rest". A text that does not start with a scheme has none.
Result<std::pair<std::string_view, std::string_view>> split_scheme(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string_view(), s};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      return std::pair{s.substr(0, i), s.substr(i + 1)};
    }
    return std::pair{std::string_view(), s};
  }
  return std::pair{std::string_view(), s};
}

Error parse_without_fragment(std::string_view text, Url& url) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return Error("net/url: invalid control character in URL");
  if (text == "*") {
    url.path.assign(1, '*');
    url.raw_path = url.path;
    return {};
  }
  auto split = split_scheme(text);
  if (!split) return split.error();
  url.scheme = to_lower(split->first);
  std::string_view rest = split->second;

  // The query starts at the first '?': "/a?b?c" has the path "/a" and the query "b?c". Cutting it
  // off before the authority is read keeps a '/' or '@' in the query from being taken for a
  // delimiter.
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url.has_query = true;
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.has_query = true;
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // With a scheme but no leading '/', the rest is opaque and stays undecoded; host and path remain
  // empty.
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return {};
    }
    const auto colon = rest.find(':');
    // A colon after the first '/' is fine, as in "a/b:c". When there is no '/', find returns npos,
    // which is greater than any position, so "1a:b" fails.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return Error("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error e = parse_authority(authority, url)) return e;
  }
  auto path = unescape(rest, Part::kPath);
  if (!path) return path.error();
  url.path = std::move(*path);
  url.raw_path = std::string(rest);
  return {};
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  Url url;
  const auto hash = text.find('#');
  const std::string_view before = text.substr(0, hash);
  if (Error e = parse_without_fragment(before, url)) {
    return Error("parse " + quote(before) + ": " + e.message());
  }
  // An empty fragment after '#' still sets has_fragment, so redacted can print the '#' again.
  if (hash != std::string_view::npos) {
    url.has_fragment = true;
    url.raw_fragment = std::string(text.substr(hash + 1));
    auto fragment = unescape(url.raw_fragment, Part::kFragment);
    if (!fragment) return Error("parse " + quote(text) + ": " + fragment.error().message());
    url.fragment = std::move(*fragment);
  }
  return url;
}

std::string Url::redacted() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!host.empty()) out += "//" + host;
    out += raw_path;
  }
  if (has_query) out += "?" + raw_query;
  if (has_fragment) out += "#" + raw_fragment;
  return out;
}

// A '/' is encoded as well, so the result always stays a single segment: "a/b" becomes "a%2Fb".
std::string escape_path_segment(std::string_view segment) {
  static constexpr std::string_view kKept = "-_.~$&+:=@";
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    if (is_alnum(c) || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // A signed char could be negative and index outside kUpperHex. Byte 0xC3 gives the digits at
      // 12 and 3, "%C3".
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kUpperHex[b >> 4];
      out += kUpperHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace trundled
