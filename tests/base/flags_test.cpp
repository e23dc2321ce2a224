/*
 * Runs the command line parser over tables of arguments and compares the outcome, the leftover
 * arguments and the option values. The parser writes into storage reached through the pointers
 * that the add calls return, so options are registered first, then parsed, then read. A fresh
 * Options for each case keeps values and set marks from carrying over. Help, the usage text and
 * the variant that exits the process have tests of their own.
 */
#include "rover/trundled/base/flags.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace trundled {
namespace {

// The daemon's kind of option set: two text options, a switch, and one of
// each other kind.
struct Options {
  // Must stay the first member: the initializers below call it, and members are initialized in
  // order of declaration.
  FlagSet fs{"trundled"};
  std::string* config = fs.add_string("config", "/etc/trundled.json", "path to configuration");
  bool* check = fs.add_bool("check-config", false, "validate configuration");
  int* count = fs.add_int("n", 5, "count");
  double* ratio = fs.add_double("ratio", 0.5, "ratio");
  Duration* wait = fs.add_duration("wait", 1min, "wait");
};

// A switch takes a value only after '=', so in "-check-config false" the word false is left over.
// Parsing stops at the first argument that is not a flag; a lone "-" counts as one and is kept,
// while "--" ends the flags and is dropped. Integers follow C prefixes: 0x10 is 16 and -017 is
// octal, -15.
TEST(FlagSet, ParseOutcomes) {
  using Args = std::vector<std::string>;
  const struct {
    Args args;
    std::string error;  // empty: parsing succeeds
    Args rest;
    // These defaults repeat those of Options, so a row lists only what its arguments change.
    // Change both together.
    std::string config = "/etc/trundled.json";
    bool check = false;
    int count = 5;
    double ratio = 0.5;
    Duration wait = 1min;
  } cases[] = {
      {{}, "", {}},
      {{"-config", "/x", "a"}, "", {"a"}, "/x"},
      {{"--config=/y"}, "", {}, "/y"},
      {{"-config="}, "", {}, ""},
      {{"-config", "-check-config"}, "", {}, "-check-config"},  // a value may start with '-'
      {{"-check-config", "x"}, "", {"x"}, "/etc/trundled.json", true},
      {{"-check-config", "false"}, "", {"false"}, "/etc/trundled.json", true},
      {{"--check-config=T"}, "", {}, "/etc/trundled.json", true},
      {{"-check-config", "-check-config=0"}, "", {}},
      {{"-n", "0x10", "-ratio=1e-3", "-wait", "1.5s"},
       "",
       {},
       "/etc/trundled.json",
       false,
       16,
       0.001,
       1500ms},
      {{"-n=-017"}, "", {}, "/etc/trundled.json", false, -15},
      {{"--", "-config", "z"}, "", {"-config", "z"}},
      {{"-", "-config", "z"}, "", {"-", "-config", "z"}},
      {{"a", "-config", "z"}, "", {"a", "-config", "z"}},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-check-config=maybe"}, R"(invalid boolean value "maybe" for -check-config: parse error)"},
      {{"-n", "x"}, R"(invalid value "x" for flag -n: parse error)"},
      {{"-n", "99999999999"}, R"(invalid value "99999999999" for flag -n: value out of range)"},
      {{"-ratio", "1e999"}, R"(invalid value "1e999" for flag -ratio: value out of range)"},
      {{"-ratio", " 1"}, R"(invalid value " 1" for flag -ratio: parse error)"},
      {{"-wait=5"}, R"(invalid value "5" for flag -wait: parse error)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options o;
    auto r = o.fs.parse(c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(r.outcome, FlagSet::Outcome::kError);
      EXPECT_EQ(r.error, c.error);
      // After an error neither the leftover arguments nor the option values are compared, which is
      // why error rows leave them out.
      continue;
    }
    ASSERT_EQ(r.outcome, FlagSet::Outcome::kOk) << r.error;
    EXPECT_EQ(r.rest, c.rest);
    EXPECT_EQ(*o.config, c.config);
    EXPECT_EQ(*o.check, c.check);
    EXPECT_EQ(*o.count, c.count);
    EXPECT_DOUBLE_EQ(*o.ratio, c.ratio);
    EXPECT_EQ(*o.wait, c.wait);
  }
}

TEST(FlagSet, HelpUnlessDefined) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    Options o;
    EXPECT_EQ(o.fs.parse({arg, "-config", "/x"}).outcome, FlagSet::Outcome::kHelp) << arg;
    // Help ends parsing at once, so the -config that follows it has no effect.
    EXPECT_EQ(*o.config, "/etc/trundled.json");
  }
  Options o;
  // Once a program defines h itself, -h is an ordinary switch and no longer asks for help.
  bool* h = o.fs.add_bool("h", false, "host mode");
  EXPECT_EQ(o.fs.parse({"-h"}).outcome, FlagSet::Outcome::kOk);
  EXPECT_TRUE(*h);
}

TEST(FlagSet, WasSet) {
  Options o;
  ASSERT_EQ(o.fs.parse({"-config", "/etc/trundled.json"}).outcome, FlagSet::Outcome::kOk);
  EXPECT_TRUE(o.fs.was_set("config")) << "set even when the value equals the default";
  EXPECT_FALSE(o.fs.was_set("n"));
  EXPECT_FALSE(o.fs.was_set("unknown"));
}

TEST(FlagSet, UsageText) {
  // The options are added out of order on purpose, as the usage text sorts them by name. Defaults
  // that are false, zero or empty are not shown. A switch with a one-letter name keeps its text on
  // the same line, as with -v, while -n has a type after it and breaks the line. A newline inside
  // a description gets the same indentation.
  FlagSet fs("trundled");
  fs.add_string("config", "/etc/trundled.json", "path to trundled JSON configuration");
  fs.add_bool("check-config", false,
              "validate configuration without opening hardware or connecting");
  fs.add_bool("v", false, "verbose");
  fs.add_bool("on", true, "on unless told");
  fs.add_int("n", 5, "count");
  fs.add_int("zero", 0, "no default shown");
  fs.add_double("ratio", 0.5, "a ratio");
  fs.add_double("big", 1e6, "a big one");
  fs.add_duration("wait", 1min, "how long");
  fs.add_duration("none", Duration(0), "no default shown");
  fs.add_string("name", "", "no default shown");
  fs.add_string("q", "a\"b", "line one\nline two");
  EXPECT_EQ(fs.usage(),
            "Usage of trundled:\n"
            "  -big float\n    \ta big one (default 1e+06)\n"
            "  -check-config\n    \tvalidate configuration without opening hardware or connecting\n"
            "  -config string\n    \tpath to trundled JSON configuration (default "
            "\"/etc/trundled.json\")\n"
            "  -n int\n    \tcount (default 5)\n"
            "  -name string\n    \tno default shown\n"
            "  -none duration\n    \tno default shown\n"
            "  -on\n    \ton unless told (default true)\n"
            "  -q string\n    \tline one\n    \tline two (default \"a\\\"b\")\n"
            "  -ratio float\n    \ta ratio (default 0.5)\n"
            "  -v\tverbose\n"
            "  -wait duration\n    \thow long (default 1m0s)\n"
            "  -zero int\n    \tno default shown\n");
}

TEST(FlagSetDeathTest, ParseOrExit) {
  const struct {
    // The first entry is the program name, which the parser has to skip: taken as an argument, it
    // would end flag parsing before -bogus was seen.
    std::vector<const char*> argv;
    int status;
    const char* stderr_pattern;
  } cases[] = {
      {{"trundled", "-bogus"}, 2, "^flag provided but not defined: -bogus\nUsage of trundled:\n"},
      {{"trundled", "-help"}, 0, "^Usage of trundled:\n  -check-config\n"},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
    // The block runs in a child process, so the exit ends only that child. Its status and stderr
    // are then compared here.
    EXPECT_EXIT(
        {
          Options o;
          o.fs.parse_or_exit(static_cast<int>(argv.size()), argv.data());
        },
        ::testing::ExitedWithCode(c.status), c.stderr_pattern);
  }
}

}  // namespace
}  // namespace trundled
