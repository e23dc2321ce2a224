// tiltcheck: bench check of a servo on a hardware PWM pin of the board.

#include <string>
#include <vector>

#include "pi/trundled/cmd/tiltcheck/tiltcheck.h"

int main(int argc, char** argv) {
  return trundled::run_tiltcheck(std::vector<std::string>(argv + 1, argv + argc));
}
