// klaxcheck: plays a test chord through aplay to check the horn's sound path.

#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "pi/trundled/cmd/klaxcheck/klaxcheck.h"

namespace {

// One line on standard error, after the local date and time.
void log_line(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::cerr << stamp << message << "\n" << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return klaxcheck::run(args, log_line, std::cerr);
}
