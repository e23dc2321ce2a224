#pragma once
// Simulators run as children (tools/roomba-sim, tools/firmata-sim): their pty
// and their commands on standard input.

#include <poll.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "rover/trundled/base/subprocess.h"

namespace trundled::testing {

inline const std::string kFirmataSim = TRUNDLED_BINARY_DIR "/tools/firmata-sim/firmata-sim";

// A simulator program run as a child: the pty it prints first, and its
// commands on standard input.
class Simulator {
 public:
  Simulator(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    auto p = Subprocess::start({args}, {.stdin_pipe = true, .stdout_pipe = true});
    if (!p) throw std::runtime_error(p.error().message());
    proc_.emplace(std::move(*p));
    std::string first = line();
    if (first.rfind("pty ", 0) != 0) throw std::runtime_error("sim said: " + first);
    pty_ = first.substr(4);
  }
  ~Simulator() {
    send("quit");
    proc_->wait(Duration(std::chrono::seconds(10)), {});
  }
  const std::string& pty() const { return pty_; }
  void send(const std::string& command) {
    std::string l = command + "\n";
    [[maybe_unused]] ssize_t n = ::write(proc_->stdin_fd(), l.data(), l.size());
  }

 private:
  std::string line() {
    std::string out;
    char c;
    pollfd p{proc_->stdout_fd(), POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(proc_->stdout_fd(), &c, 1) == 1 && c != '\n')
      out.push_back(c);
    return out;
  }
  std::optional<Subprocess> proc_;
  std::string pty_;
};

class FirmataSim : public Simulator {
 public:
  explicit FirmataSim(std::vector<std::string> args) : Simulator(kFirmataSim, std::move(args)) {}
};

}  // namespace trundled::testing
