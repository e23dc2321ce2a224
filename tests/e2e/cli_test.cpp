// The trundled program's modes, options and exit codes, run as a real process.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "rover/trundled/base/subprocess.h"
#include "tests/support/support.h"

namespace trundled {
namespace {

using testing::TempDir;

// Runs the built trundled program as a child process and checks its exit code, standard output and
// standard error for each print and check mode. Every test goes through the trundled() helper,
// which captures the two streams in separate files, so text on the wrong stream is noticed.
// Configurations under test come from the program's own default output, written to a temporary
// directory and altered where a failure is wanted.
const std::string kTrundled = TRUNDLED_BINARY_DIR "/rover/trundled/cmd/trundled/trundled";
const std::string kRepo = TRUNDLED_SOURCE_DIR;

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs trundled with separate standard output and standard error.
Outcome trundled(std::vector<std::string> args) {
  TempDir dir;
  // The shell only sets up the redirections. The program path arrives as $0 and the options as
  // "$@", so they are not parsed again, and exec replaces the shell, so the exit code is the
  // program's own.
  std::string cmd = "exec \"$0\" \"$@\" >" + dir.file("out") + " 2>" + dir.file("err");
  std::vector<std::string> argv = {"/bin/sh", "-c", cmd, kTrundled};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOutput r = run_program(ProcessSpec{argv}, Duration(std::chrono::seconds(20)), {});
  auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The files are read while building the result, before the temporary directory goes away with
  // dir.
  return {r.exit.exit_code, slurp(dir.file("out")), slurp(dir.file("err"))};
}

// Starts a process on each call and returns only its output; the exit code is dropped.
std::string default_config() { return trundled({"-print-default-config"}).out; }

TEST(TrundledCli, DefaultConfigReadsBackAsValid) {
  TempDir dir;
  std::string config = dir.write("trundled.json", default_config());
  for (const char* dashes : {"-", "--"}) {
    Outcome o = trundled({std::string(dashes) + "check-config", "-config=" + config});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "Configuration valid\n");
  }
}

TEST(TrundledCli, PrintModesNeedNoConfigurationAndFirstOneWins) {
  const std::string missing = "/nonexistent/trundled.json";
  // The order on the command line does not decide. Media profiles are asked for last here and
  // still win, and in the next run the default configuration wins over a schema option placed
  // before it.
  Outcome profiles = trundled({"-print-default-config", "-print-config-schema",
                               "-print-media-profiles", "-repo", kRepo, "-config", missing});
  EXPECT_EQ(profiles.code, 0) << profiles.err;
  EXPECT_EQ(profiles.out.rfind("{\n  \"audioCapture\": [", 0), 0u) << profiles.out;

  Outcome defaults =
      trundled({"-print-config-schema", "-print-default-config", "-config", missing});
  EXPECT_EQ(defaults.code, 0);
  EXPECT_EQ(defaults.out, default_config());
  EXPECT_EQ(defaults.out.rfind("{\n  \"piGpio\": {", 0), 0u);

  Outcome schema = trundled({"-print-config-schema", "-config", missing});
  EXPECT_EQ(schema.code, 0);
  // The first newline is also the last character, so the output is a single line.
  EXPECT_EQ(schema.out.find('\n'), schema.out.size() - 1) << "one line of compact JSON";
  EXPECT_EQ(schema.out.rfind("{\"$schema\":", 0), 0u);
}

TEST(TrundledCli, AudioConfigWinsOverCheckAndHasNoAddedNewline) {
  TempDir dir;
  std::string config = dir.write("trundled.json", default_config());
  Outcome o = trundled({"-check-config", "-print-audio-config", "-config", config});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.rfind("</usr/share/alsa/alsa.conf>\n", 0), 0u);
  EXPECT_EQ(o.out.find("Configuration valid"), std::string::npos);
  // A second newline at the end would make the last two characters differ from these.
  EXPECT_EQ(o.out.substr(o.out.size() - 2), "}\n");
}

TEST(TrundledCli, InvalidConfigurationFailsWithReason) {
  TempDir dir;
  std::string text = default_config();
  // The 15 characters are exactly the searched text, from the quote before name to the quote after
  // rover. If the default configuration were spaced differently, find would return npos and
  // replace would throw.
  text.replace(text.find("\"name\": \"rover\""), 15, "\"name\": \"\"");
  std::string config = dir.write("bad.json", text);
  // Both modes load the configuration first, so both must fail with the same reason.
  for (const char* mode : {"-check-config", "-print-audio-config"}) {
    Outcome o = trundled({mode, "-config", config});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("load config: jsonschema validation failed with"), std::string::npos)
        << o.err;
    EXPECT_EQ(o.err.find("trundled: "), std::string::npos) << "no daemon prefix on fatal errors";
  }
  Outcome missing = trundled({"-check-config", "-config", dir.file("absent.json")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("load config: open " + dir.file("absent.json") +
                             ": no such file or directory"),
            std::string::npos)
      << missing.err;
}

TEST(TrundledCli, OptionErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error_line;
  };
  // Mistakes in the options exit with 2, unlike the 1 of a configuration that fails to load, and
  // asking for help exits with 0. The usage text goes to standard error in every case.
  const Case cases[] = {
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{"-check-config=maybe"}, 2, "invalid boolean value \"maybe\" for -check-config"},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome o = trundled(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(c.error_line), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Usage of trundled:\n  -check-config\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("  -repo string\n    \tmanaged repository checkout (default "
                         "\"/opt/trundled\")\n"),
              std::string::npos)
        << o.err;
  }
}

}  // namespace
}  // namespace trundled
