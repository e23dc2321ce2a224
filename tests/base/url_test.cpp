#include "rover/trundled/base/url.h"

#include <gtest/gtest.h>

namespace trundled {
namespace {

TEST(Url, Parse) {
  const struct {
    const char* in;
    Url want;
    const char* redacted;
  } cases[] = {
      {"ws://example.com:8080/rover",
       {.scheme = "ws",
        .host = "example.com:8080",
        .hostname = "example.com",
        .port = "8080",
        .path = "/rover"},
       "ws://example.com:8080/rover"},
      {"WSS://user:p%40ss@Host/a%20b?x=1&y#frag%21",
       {.scheme = "wss",
        .userinfo = "user:p@ss",
        .host = "Host",
        .hostname = "Host",
        .path = "/a b",
        .raw_query = "x=1&y",
        .has_query = true,
        .fragment = "frag!",
        .has_fragment = true},
       "wss://Host/a%20b?x=1&y#frag%21"},
      {"ws://[::1]:8080/x",
       {.scheme = "ws", .host = "[::1]:8080", .hostname = "::1", .port = "8080", .path = "/x"},
       "ws://[::1]:8080/x"},
      {"ws://[fe80::1]",
       {.scheme = "ws", .host = "[fe80::1]", .hostname = "fe80::1"},
       "ws://[fe80::1]"},
      {"http://h/p?",
       {.scheme = "http", .host = "h", .hostname = "h", .path = "/p", .has_query = true},
       "http://h/p?"},
      {"http://h:/", {.scheme = "http", .host = "h:", .hostname = "h", .path = "/"}, "http://h:/"},
      {"http://h/p#",
       {.scheme = "http", .host = "h", .hostname = "h", .path = "/p", .has_fragment = true},
       "http://h/p#"},
      {"ws:/rover", {.scheme = "ws", .path = "/rover"}, "ws:/rover"},
      {"mailto:x@y", {.scheme = "mailto", .opaque = "x@y"}, "mailto:x@y"},
      {"/just/a/path", {.path = "/just/a/path"}, "/just/a/path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parse_url(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->scheme, c.want.scheme);
    EXPECT_EQ(got->userinfo, c.want.userinfo);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->hostname, c.want.hostname);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->opaque, c.want.opaque);
    EXPECT_EQ(got->path, c.want.path);
    EXPECT_EQ(got->raw_query, c.want.raw_query);
    EXPECT_EQ(got->has_query, c.want.has_query);
    EXPECT_EQ(got->fragment, c.want.fragment);
    EXPECT_EQ(got->has_fragment, c.want.has_fragment);
    EXPECT_EQ(got->redacted(), c.redacted);
  }
}

TEST(Url, ParseErrors) {
  const struct {
    const char* in;
    const char* error;
  } cases[] = {
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"ws://h:x/", R"(parse "ws://h:x/": invalid port ":x" after host)"},
      {"ws://[::1]x/", R"(parse "ws://[::1]x/": invalid port "x" after host)"},
      {"ws://[::1/", R"(parse "ws://[::1/": missing ']' in host)"},
      {"ws://h/%zz", R"(parse "ws://h/%zz": invalid URL escape "%zz")"},
      {"ws://h/%4", R"(parse "ws://h/%4": invalid URL escape "%4")"},
      {"ws://h%41/", R"(parse "ws://h%41/": invalid URL escape "%41")"},
      {"ws://a b/", R"(parse "ws://a b/": invalid character " " in host name)"},
      {"ws://u s@h/", R"(parse "ws://u s@h/": net/url: invalid userinfo)"},
      {"ws://h/\x01", R"(parse "ws://h/\x01": net/url: invalid control character in URL)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      // The text before '#' is named unless the fragment is at fault.
      {"ws://h:x/#f", R"(parse "ws://h:x/": invalid port ":x" after host)"},
      {"ws://h/#%zz", R"(parse "ws://h/#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto got = parse_url(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(Url, EscapePathSegment) {
  EXPECT_EQ(escape_path_segment("azAZ09-_.~$&+:=@"), "azAZ09-_.~$&+:=@");
  EXPECT_EQ(escape_path_segment("a b/c?d;e,f%g#h"), "a%20b%2Fc%3Fd%3Be%2Cf%25g%23h");
  EXPECT_EQ(escape_path_segment("\u00e9"), "%C3%A9");
}

}  // namespace
}  // namespace trundled
