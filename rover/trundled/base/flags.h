#pragma once
// Command-line options with the usual rules of our tools: one or two leading
// dashes, "-name=value" or "-name value" for valued options, switches only as
// "-name", "-name=true" or "-name=false"; parsing stops at the first argument
// that is not an option (or after "--"); the rest is left alone.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"

namespace trundled {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each returns a pointer that holds the default until parse() sets it; the
  // pointer stays valid for the life of the FlagSet.
  std::string* add_string(const std::string& name, std::string def, std::string help);
  bool* add_bool(const std::string& name, bool def, std::string help);
  int* add_int(const std::string& name, int def, std::string help);
  double* add_double(const std::string& name, double def, std::string help);
  Duration* add_duration(const std::string& name, Duration def, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string error;              // set for kError, e.g. "flag provided but not defined: -x"
    std::vector<std::string> rest;  // arguments after the options
  };
  // args excludes the program name.
  ParseResult parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and every option in alphabetical order with its help
  // text; valued options show their kind and non-zero default.
  std::string usage() const;

  // Parses argv, and on error or help prints to standard error and exits with
  // status 2 (error) or 0 (help). Returns the remaining arguments.
  std::vector<std::string> parse_or_exit(int argc, char** argv);

  bool was_set(const std::string& name) const;

 private:
  struct Flag {
    std::string help;
    std::string kind;      // "" for switches, else "string", "int", "float", "duration"
    std::string def_text;  // default as shown in the usage
    bool is_bool = false;
    bool is_zero_default = false;
    std::function<Error(const std::string&)> set;
    bool set_by_user = false;
  };
  void add(const std::string& name, Flag flag);

  std::string program_;
  std::map<std::string, Flag> flags_;  // ordered by name for the usage listing
  std::vector<std::shared_ptr<void>> storage_;
};

}  // namespace trundled
